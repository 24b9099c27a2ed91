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

// What the account's controller answers, to every command that would receive or send,
// once another copy of the account (a backup restored elsewhere) runs it.
export const REPLACED_TEXT =
  "This account now runs on another device: this copy no longer receives or sends its messages. " +
  "Use Orvalin on that device, or restore a backup here to move the account back.";

export function isReplaced(error: unknown): boolean {
  return isMessagingError(error) && error.message === REPLACED_TEXT;
}

// How the controller begins its refusal of a backup while part of the account cannot be
// read; the rest says what the backup would leave out.
export const BACKUP_INCOMPLETE_PREFIX = "backup not made: part of the account cannot be read now: ";

export function isBackupIncomplete(error: unknown): boolean {
  return isMessagingError(error) && error.message.startsWith(BACKUP_INCOMPLETE_PREFIX);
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
