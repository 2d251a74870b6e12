/// <reference types="svelte" />
/// <reference types="vite/client" />

/** The application's version, fixed when the pages are built. */
declare const __BRIVEX_VERSION__: string;
