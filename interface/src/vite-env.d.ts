/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_DJT_CLOUD_URL?: string;
  readonly VITE_DJT_PUBLISHABLE_KEY?: string;
}
