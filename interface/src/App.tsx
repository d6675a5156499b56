import { useEffect, useState } from "react";
import { BootScreen } from "./foundation/BootScreen";
import { invoke } from "./foundation/bridge";

// Until the screens arrive, the root shows the boot screen and proves the bridge answers.
export function App() {
  const [platform, setPlatform] = useState<string | null>(null);
  const [bridgeError, setBridgeError] = useState<string | null>(null);

  useEffect(() => {
    invoke<string>("get_runtime_platform")
      .then(setPlatform)
      .catch((error: unknown) => setBridgeError(String(error)));
  }, []);

  return <BootScreen platform={platform} bridgeError={bridgeError} />;
}
