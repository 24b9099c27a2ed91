/// <reference types="vite/client" />

declare const __ORVALIN_INVITE_ENDPOINT__: string;
