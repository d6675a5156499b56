// The chart function as a hosted project runs it (Deno edge function): reads the Spotify
// playlist embed page and answers its track list as chart entries. The local gateway serves
// the same function from the same source.json. Callers must be signed in (the hosted service
// checks the token before this runs); an unreachable or changed page gives an empty list.
import source from './source.json' with { type: 'json' };

const base = Deno.env.get('SPOTIFY_EMBED_BASE') ?? 'https://open.spotify.com';
const marker = '<script id="__NEXT_DATA__" type="application/json">';
const maxPageBytes = 16 << 20;

type Json = unknown;

function at(doc: Json, pointer: string): Json {
  let v: Json = doc;
  for (const key of pointer.split('/').slice(1)) {
    if (Array.isArray(v) && /^\d+$/.test(key)) v = v[Number(key)];
    else if (v && typeof v === 'object' && !Array.isArray(v)) v = (v as Record<string, Json>)[key];
    else return undefined;
  }
  return v;
}

const str = (doc: Json, pointer: string) => {
  const v = at(doc, pointer);
  return typeof v === 'string' ? v : '';
};

export function chartEntries(page: string) {
  const start = page.indexOf(marker);
  if (start < 0) return [];
  const end = page.indexOf('</script>', start + marker.length);
  if (end < 0) return [];
  let doc: Json;
  try {
    doc = JSON.parse(page.slice(start + marker.length, end));
  } catch {
    return [];
  }
  const cover = str(doc, '/props/pageProps/state/data/entity/coverArt/sources/0/url');
  const list = at(doc, '/props/pageProps/state/data/entity/trackList');
  if (!Array.isArray(list)) return [];
  const entries = [];
  for (let i = 0; i < list.length && i < source.maxEntries; i += 1) {
    let id = str(list[i], '/uri');
    if (id.startsWith('spotify:track:')) id = id.slice('spotify:track:'.length);
    const title = str(list[i], '/title');
    if (!id || !title) continue;
    entries.push({
      genre: source.genre,
      rank: i + 1,
      title,
      artist: str(list[i], '/subtitle'),
      sourceName: source.sourceName,
      sourceUrl: `${base}/track/${id}`,
      sourceItemId: id,
      imageUrl: cover || null,
      publishedAt: null,
    });
  }
  return entries;
}

async function fetchPage(): Promise<string | null> {
  try {
    const reply = await fetch(base + source.playlistPath, { signal: AbortSignal.timeout(20_000) });
    if (!reply.ok) return null;
    const text = await reply.text();
    return text.length > maxPageBytes ? null : text;
  } catch {
    return null;
  }
}

// The hosted service has verified the token's signature; the project's key alone (role anon)
// does not reach the charts, as in the local gateway.
function signedIn(req: Request) {
  const token = (req.headers.get('Authorization') ?? '').replace(/^Bearer /, '');
  try {
    const claims = JSON.parse(atob(token.split('.')[1].replace(/-/g, '+').replace(/_/g, '/')));
    return claims.role === 'authenticated' || claims.role === 'service_role';
  } catch {
    return false;
  }
}

Deno.serve(async (req) => {
  if (!signedIn(req)) {
    return new Response(JSON.stringify({ code: 'UNAUTHORIZED_NO_AUTH_HEADER', message: 'Missing authorization header' }), {
      status: 401,
      headers: { 'Content-Type': 'application/json' },
    });
  }
  const page = await fetchPage();
  return new Response(JSON.stringify({ entries: page ? chartEntries(page) : [] }), {
    headers: { 'Content-Type': 'application/json' },
  });
});
