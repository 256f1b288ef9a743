// Desktop notifications: permission query and request, showing one.
export async function isPermissionGranted(): Promise<boolean> {
  return typeof Notification !== 'undefined' && Notification.permission === 'granted';
}

export async function requestPermission(): Promise<string> {
  if (typeof Notification === 'undefined') return 'denied';
  return Notification.requestPermission();
}

export function sendNotification(n: { title: string; body: string }): void {
  if (typeof Notification === 'undefined') return;
  new Notification(n.title, { body: n.body });
}
