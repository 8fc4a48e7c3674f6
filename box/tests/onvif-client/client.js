// Drives the camera's event service through the front web server with the
// `onvif` client library: pull-point subscription, a motion event published
// on the hub, pull, renew, unsubscribe.
//
//   node client.js CAMERA_ADDRESS HUB_PUB_TOOL
'use strict';

const assert = require('assert');
const url = require('url');
const { execFile } = require('child_process');
const { Cam } = require('onvif');

const [host, hubPub] = process.argv.slice(2);
if (!host || !hubPub) {
  console.error('usage: node client.js CAMERA_ADDRESS HUB_PUB_TOOL');
  process.exit(2);
}

function call(cam, method, ...args) {
  return new Promise((resolve, reject) => {
    cam[method](...args, (err, data, xml) => (err ? reject(err) : resolve({ data, xml })));
  });
}

function publish() {
  return new Promise((resolve, reject) => {
    execFile(hubPub, ['motion', '1'], (err) => (err ? reject(err) : resolve()));
  });
}

async function main() {
  // No device service here: the events address is set by hand.
  const cam = new Cam({ hostname: host, port: 80, autoconnect: false, timeout: 20000 });
  cam.uri = { events: url.parse(`http://${host}/onvif/event_service`) };

  const created = await call(cam, 'createPullPointSubscription');
  const address = cam.events.subscription.subscriptionReference.address;
  assert.match(address.href, new RegExp(`^http://${host.replace(/\./g, '\\.')}/Subscription\\?Idx=\\d+$`),
    'subscription address');
  assert.ok(created.data.terminationTime > created.data.currentTime, 'termination after now');
  console.log(`ok create: ${address.href}`);

  // The pull waits in the service until the hub delivers the event.
  const pulled = call(cam, 'pullMessages', { messageLimit: 10 });
  await publish();
  const { data, xml } = await pulled;
  assert.ok(data.notificationMessage, 'a notification arrived');
  assert.ok(xml.includes('tns1:VideoSource/MotionAlarm'), 'motion alarm topic');
  assert.ok(xml.includes('Name="State" Value="true"') || xml.includes('Value="true"'), 'alarm state');
  console.log('ok pull: motion alarm received');

  const renewed = await call(cam, 'renew', {});
  assert.ok(renewed.xml.includes('RenewResponse'), 'renew response');
  console.log('ok renew');

  const gone = await call(cam, 'unsubscribe');
  assert.ok(gone.xml.includes('UnsubscribeResponse'), 'unsubscribe response');
  console.log('ok unsubscribe');
}

const guard = setTimeout(() => {
  console.error('timed out');
  process.exit(1);
}, 60000);
main().then(() => {
  clearTimeout(guard);
  console.log('all ok');
}, (err) => {
  console.error(`FAILED: ${err && err.stack ? err.stack : err}`);
  process.exit(1);
});
