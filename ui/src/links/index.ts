export { inviteLink, extractAccountId, parseAddLink, INVITE_ENDPOINT } from "./links";
export {
  notificationsEnabled,
  setNotificationsEnabled,
  ensureNotificationPermission,
  notifyNewMessages,
  notificationBody,
  NOTIFICATIONS_KEY,
} from "./notifications";
export { autostartEnabled, setAutostart } from "./autostart";
export { subscribeDeepLinks } from "./deepLinks";
