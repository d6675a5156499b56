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

// Whether an address is one of the member's own photos in the cloud's storage: same origin as
// the cloud, under the member's folder of the bucket. Anything else (another host, the viewer's
// own loopback ports, a link-local address) is refused before it is saved.
export function isOwnPhotoUrl(address: string, cloudUrl: string, userId: string): boolean {
  let url: URL;
  let base: URL;
  try {
    url = new URL(address);
    base = new URL(cloudUrl);
  } catch {
    return false;
  }
  const root = base.pathname.replace(/\/+$/, "");
  return url.origin === base.origin && url.pathname.startsWith(`${root}/storage/v1/object/sign/${PHOTO_BUCKET}/${userId}/`);
}
