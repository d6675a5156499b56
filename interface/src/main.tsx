import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/app.css";
import { BootScreen } from "./foundation/BootScreen";
import { loadCloudSettings } from "./foundation/cloud";
import { Root } from "./foundation/Root";

const root = createRoot(document.getElementById("root")!);
root.render(<BootScreen />);
// The cloud client is built from where the core says the cloud is, before the first screen.
void loadCloudSettings().then(() =>
  root.render(
    <StrictMode>
      <Root />
    </StrictMode>,
  ),
);
