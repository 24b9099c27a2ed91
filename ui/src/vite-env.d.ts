/// <reference types="vite/client" />

declare const __ORVALIN_INVITE_ENDPOINT__: string;
declare const __ORVALIN_UPDATE_ENDPOINT__: string;
