// The core's incremental scan of one folder, with its batch and progress events handled in
// order while the scan runs.
import { invoke, listen } from "../foundation/bridge";
import type { DeltaScanResult, LocalAudioFile } from "./core";

type ScanBatchEvent = { scanId: string; files: LocalAudioFile[] };
type ScanProgressEvent = { scanId: string; scanned: number };

export async function runIncrementalScan(
  root: string,
  userId: string,
  folderId: string,
  onFile: (file: LocalAudioFile) => Promise<void>,
  onProgress: (scanned: number) => void,
  // Told how long the core took to answer, events handled meanwhile included.
  onAnswered?: (ms: number) => void,
): Promise<DeltaScanResult> {
  const scanId = crypto.randomUUID();
  let failed = false;
  // Batches run strictly one after another; after a failure the rest are dropped.
  let batches: Promise<void> = Promise.resolve();
  const stopBatches = listen<ScanBatchEvent>("djt-scan-batch", ({ payload }) => {
    if (payload?.scanId !== scanId || !Array.isArray(payload.files)) return;
    batches = batches.then(async () => {
      for (const file of payload.files) {
        if (failed) return;
        await onFile(file);
      }
    });
    batches.catch(() => {
      failed = true;
    });
  });
  const stopProgress = listen<ScanProgressEvent>("djt-scan-progress", ({ payload }) => {
    if (payload?.scanId === scanId && !failed) onProgress(Number(payload.scanned) || 0);
  });
  try {
    const started = performance.now();
    const result = await invoke<DeltaScanResult>("p2p_scan_folder_delta", { root, scanId, userId, folderId });
    onAnswered?.(performance.now() - started);
    // Events that arrived with the answer are dispatched before the chain is awaited.
    await new Promise((resolve) => setTimeout(resolve, 0));
    await batches;
    return result;
  } catch (error) {
    failed = true;
    await batches.catch(() => undefined);
    throw error;
  } finally {
    stopBatches();
    stopProgress();
  }
}
