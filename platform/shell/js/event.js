import { invoke, addListener, removeListener } from "./core.js";

// Subscribes to a shell event; answers the function that unsubscribes.
export async function listen(event, handler) {
  const id = await invoke("event:listen", { event });
  const local = addListener(event, handler);
  return async () => {
    removeListener(local);
    await invoke("event:unlisten", { event, id });
  };
}
