// The HTTP backend named by the page's "backend" parameter, else the fallback, else null.
export function backendFromLocation(query: string, fallback?: string | null): string | null {
  const named = new URLSearchParams(query).get("backend")?.trim() ?? "";
  if (named !== "") return named;
  const other = fallback?.trim() ?? "";
  return other !== "" ? other : null;
}
