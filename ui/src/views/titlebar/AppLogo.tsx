import logo from "./orvalin-logo.svg";

export interface AppLogoProps {
  size?: number;
  className?: string;
}

export function AppLogo({ size = 24, className }: AppLogoProps) {
  return (
    <img
      src={logo}
      width={size}
      height={size}
      alt=""
      aria-hidden="true"
      draggable={false}
      className={className}
    />
  );
}
