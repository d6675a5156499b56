// Where a new profile photo goes in the bucket and what type it is sent as.

export function photoExtension(chosenPath: string): string {
  const name = chosenPath.split(/[/\\]/).pop() ?? "";
  const dot = name.lastIndexOf(".");
  return (dot < 0 ? "" : name.slice(dot + 1).toLowerCase()) || "jpg";
}

export function photoContentType(extension: string): string {
  if (extension === "png") return "image/png";
  if (extension === "webp") return "image/webp";
  return "image/jpeg";
}

export function photoObjectPath(userId: string, chosenPath: string, now = Date.now()): string {
  return `${userId}/profile-${now}.${photoExtension(chosenPath)}`;
}

export const PHOTO_BUCKET = "profile-photos";
// 365 days.
export const PHOTO_URL_SECONDS = 31_536_000;
