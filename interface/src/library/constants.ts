// The numbers that shape a library sync, the download folder and the tag enrichment.

// Written into manifest entries the client published.
export const CLIENT_SCANNER_VERSION = 6;
// Files per publish call while fewer than PUBLISH_BATCH_SWITCH results came back in a folder pass.
export const SMALL_PUBLISH_BATCH = 100;
export const PUBLISH_BATCH_SWITCH = 1000;
export const LARGE_PUBLISH_BATCH = 1000;
export const PUBLISH_TIMEOUT_MS = 20_000;
// Newly catalogued files between intermediate manifest saves.
export const MANIFEST_SAVE_EVERY = 25_000;
// Results between intermediate folder statistics.
export const FOLDER_STATS_EVERY = 10_000;
// Pending local catalogue entries that force a store call.
export const LOCAL_CATALOG_FLUSH = 10_000;
// Rows per page when reading all of the member's tracks or offers.
export const CLOUD_PAGE_SIZE = 1000;
// Track ids per withdrawal update.
export const REMOVAL_CHUNK = 500;
export const SYNC_INTERVAL_MS = 60_000;
export const CLAIM_INTERVAL_MS = 30_000;
export const WATCH_DEBOUNCE_MS = 1200;
// Pause before trying again a folder watch the shell could not start.
export const WATCH_RETRY_MS = 5000;
// Pause before retrying a failed publish batch in halves.
export const SPLIT_PAUSE_MS = 150;

// Manifest entries per bridge message (about 260 KiB), and local catalogue entries per store
// call (about 350 KiB): the web view's own work to send or receive a message grows with its
// size (some 200 ms for 520 KiB on a loaded machine), as do the page's parse and serialisation.
export const MANIFEST_PAGE = 1000;
export const LOCAL_CATALOG_PIECE = 500;
// Entries worked through between two yields to the event loop.
export const WORK_SLICE = 2000;

// Tracks per enrichment pass: the core reads at most this many files per batch.
export const ENRICH_PAGE = 250;
export const ENRICH_START_DELAY_MS = 3000;
export const ENRICH_PAUSE_MS = 25;

// A music folder must hold more than this many media files.
export const MIN_FOLDER_MEDIA_FILES = 1001;

export const DOWNLOAD_ROOT_KEY = "djt-download-root";
export const DOWNLOAD_FOLDER_NAME = "Descargas compartidas";
