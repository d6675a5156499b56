// The dialogs screens use: a confirmation (native in the window) and a text prompt.
import { confirm } from "./bridge";
import { pagePrompt } from "./pageDialogs";

// Waits for the member's answer: true for OK, false for Cancel (or a dialog that failed).
export async function confirmDialog(question: string): Promise<boolean> {
  try {
    return await confirm(question, { title: "DJ Tarsels" });
  } catch {
    return false;
  }
}

// The typed text on OK, null on Cancel.
export function promptText(question: string, defaultValue = ""): Promise<string | null> {
  return pagePrompt(question, { defaultValue });
}
