// The demo application runs in a plain browser on its own data and sends no command.
// Its scenes plug in here; until then it says how to reach a real backend.

import { PanelFrame } from "../presentation/PanelFrame";
import { EmbeddedPanelContext } from "../presentation/contexts";

export function DemoApp() {
  return (
    <div className="orvalin" style={{ display: "grid", placeItems: "center" }}>
      <EmbeddedPanelContext.Provider value={true}>
        <div style={{ maxWidth: 480, padding: 24 }}>
          <PanelFrame mobile={false} onClose={() => {}} eyebrow="Orvalin" title="Demo">
            <p>
              This page runs without a backend. Open it with <code>?backend=</code> and the
              address of an orvalin-app-server to use a real account.
            </p>
          </PanelFrame>
        </div>
      </EmbeddedPanelContext.Provider>
    </div>
  );
}
