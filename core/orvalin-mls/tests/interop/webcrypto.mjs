// ts-mls reads the global WebCrypto object, which Node.js 18 (Debian 12's) defines only
// behind a flag. Imported before ts-mls so every module sees it; newer Node.js keeps its own.
import { webcrypto } from "node:crypto"

globalThis.crypto ??= webcrypto
