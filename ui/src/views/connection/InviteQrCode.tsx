import { useMemo } from "react";

import { QR_QUIET_ZONE, encodeQr, qrPath } from "./qr";

export interface InviteQrCodeProps {
  value: string;
  size?: number;
}

export function InviteQrCode({ value, size = 196 }: InviteQrCodeProps) {
  const { box, path } = useMemo(() => {
    const matrix = encodeQr(value);
    return { box: matrix.size + 2 * QR_QUIET_ZONE, path: qrPath(matrix) };
  }, [value]);
  return (
    <svg
      role="img"
      aria-label="Invite QR code"
      width={size}
      height={size}
      viewBox={`0 0 ${box} ${box}`}
      shapeRendering="crispEdges"
    >
      <rect x={0} y={0} width={box} height={box} fill="#ffffff" />
      <path d={path} fill="#000000" />
    </svg>
  );
}
