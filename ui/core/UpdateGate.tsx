import type { ReactNode } from 'react';

// Placeholder until the update check is built: with no update to install the
// gate shows its children, which is all it does for now.
export function UpdateGate({ children }: { children?: ReactNode }) {
  return <>{children}</>;
}
