// Values the build puts into the front end (vite.config.ts).
declare const __CORVANE_DEFAULT_API_ORIGIN__: string;
