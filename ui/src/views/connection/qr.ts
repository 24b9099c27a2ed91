// The invite link as QR modules: byte mode, error correction M, the smallest version.

import qrcode from "qrcode-generator";

export interface QrMatrix {
  size: number;
  dark(row: number, col: number): boolean;
}

export function encodeQr(value: string): QrMatrix {
  const code = qrcode(0, "M");
  code.addData(value, "Byte");
  code.make();
  return { size: code.getModuleCount(), dark: (r, c) => code.isDark(r, c) };
}

// One path of unit squares, each dark module at (c + 2, r + 2): the border is the quiet zone.
export function qrPath(matrix: QrMatrix): string {
  const parts: string[] = [];
  for (let r = 0; r < matrix.size; r++)
    for (let c = 0; c < matrix.size; c++)
      if (matrix.dark(r, c)) parts.push(`M${c + 2} ${r + 2}h1v1h-1z`);
  return parts.join("");
}

export const QR_QUIET_ZONE = 2;
