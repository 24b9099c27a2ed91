// Every failure of a command reaches the views as a MessagingError whose message is the
// text to show.
export class MessagingError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "MessagingError";
  }
}

export function isMessagingError(value: unknown): value is MessagingError {
  return value instanceof Error && value.name === "MessagingError";
}

// The text the store shows for any failure.
export function errorText(error: unknown): string {
  if (isMessagingError(error)) return error.message;
  const inner = error instanceof Error ? error.message : String(error);
  return "unexpected error: " + inner;
}

// Plain text of any thrown value, for the transport texts.
export function failureText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}
