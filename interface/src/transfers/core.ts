// The core's peer commands the transfer workflow uses, with the records they carry.
import { invoke } from "../foundation/bridge";

export type SharedFile = { ticket: string; fileName: string; bytes: number; blake3: string };
export type DownloadedFile = { path: string; bytes: number; sha256: string; blake3: string };
export type TransferPhase = "queued" | "downloading" | "verifying" | "completed" | "cancelled" | "failed";
export type TransferProgress = {
  transferId: string;
  phase: TransferPhase;
  receivedBytes: number;
  totalBytes: number | null;
  waiting: number;
  active: number;
};

export const TRANSFER_PROGRESS_EVENT = "djt-transfer-progress";

export async function ownEndpointId(): Promise<string> {
  const status = await invoke<{ endpointId: string }>("p2p_start");
  return status.endpointId;
}

export function shareFile(path: string): Promise<SharedFile> {
  return invoke<SharedFile>("p2p_share_file", { path });
}

export function downloadFile(transferId: string, ticket: string, fileName: string): Promise<DownloadedFile> {
  return invoke<DownloadedFile>("p2p_download_file", { transferId, ticket, fileName });
}

// False when the download does not run on this machine.
export function cancelDownload(transferId: string): Promise<boolean> {
  return invoke<boolean>("p2p_cancel_download", { transferId }).catch(() => false);
}
