import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { copyLegacyKeys, storageArea } from "./preferences/storage";
import { readServiceStatusEarly } from "./main/stores/serviceStatus";
import { App } from "./start/App";
import { installDocumentGuards } from "./start/documentGuards";
import { SUPPORT_MENU_CLASSES, windowModeFrom } from "./start/windowMode";
import "./index.css";

copyLegacyKeys(storageArea("local"));
copyLegacyKeys(storageArea("session"));

const mode = windowModeFrom(window.location.search);
if (mode === "support-menu") document.documentElement.classList.add(...SUPPORT_MENU_CLASSES);

installDocumentGuards(document);
if (mode === "main") readServiceStatusEarly();

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App mode={mode} />
    </StrictMode>,
  );
}
