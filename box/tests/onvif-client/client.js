// Drives the camera as an ONVIF client application does, with the `onvif`
// client library's own flow: connect() finds the services through the device
// service; a pull-point subscription receives a motion event published on the
// hub, is renewed and ended; a push subscription delivers the event to a
// consumer this script runs. Every request after connect() goes where the
// camera's answers point.
//
//   node client.js CAMERA_ADDRESS CONSUMER_ADDRESS PUBLISH_COMMAND...
//
// PUBLISH_COMMAND publishes one motion event when run (with "motion 1"
// appended). EXPECT_MANUFACTURER, EXPECT_MODEL and EXPECT_FIRMWARE, when set,
// are the device information the camera must report.
'use strict';

const assert = require('assert');
const http = require('http');
const { execFile } = require('child_process');
const { Cam } = require('onvif');

const [host, consumerHost, ...publishCommand] = process.argv.slice(2);
if (!host || !consumerHost || publishCommand.length === 0) {
  console.error('usage: node client.js CAMERA_ADDRESS CONSUMER_ADDRESS PUBLISH_COMMAND...');
  process.exit(2);
}

function call(cam, method, ...args) {
  return new Promise((resolve, reject) => {
    cam[method](...args, (err, data, xml) => (err ? reject(err) : resolve({ data, xml })));
  });
}

function publish() {
  return new Promise((resolve, reject) => {
    execFile(publishCommand[0], [...publishCommand.slice(1), 'motion', '1'], (err, stdout, stderr) =>
      (err ? reject(new Error(`publish: ${err.message} ${stderr}`)) : resolve()));
  });
}

const escaped = host.replace(/\./g, '\\.');

// A consumer for push notifications on this side of the link: resolves with
// the body of the first POST it receives.
function startConsumer() {
  return new Promise((resolve, reject) => {
    let deliver;
    const received = new Promise((r) => { deliver = r; });
    const server = http.createServer((req, res) => {
      let body = '';
      req.setEncoding('utf8');
      req.on('data', (chunk) => { if (body.length < 1 << 20) body += chunk; });
      req.on('end', () => {
        res.writeHead(200, { 'Content-Type': 'application/soap+xml' });
        res.end();
        deliver({ method: req.method, url: req.url, body });
      });
    });
    server.on('error', reject);
    server.listen(0, consumerHost, () => resolve({ server, port: server.address().port, received }));
  });
}

async function main() {
  const cam = new Cam({ hostname: host, port: 80, timeout: 20000, autoconnect: false });
  await new Promise((resolve, reject) => cam.connect((err) => (err ? reject(err) : resolve())));
  assert.ok(cam.uri && cam.uri.events, 'connect() found the event service');
  assert.strictEqual(cam.uri.events.href, `http://${host}/onvif/event_service`, 'events address');
  console.log(`ok connect: events at ${cam.uri.events.href}`);

  const { data: info } = await call(cam, 'getDeviceInformation');
  for (const [field, env] of [['manufacturer', 'EXPECT_MANUFACTURER'], ['model', 'EXPECT_MODEL'],
    ['firmwareVersion', 'EXPECT_FIRMWARE']]) {
    if (process.env[env] !== undefined) assert.strictEqual(String(info[field]), process.env[env], field);
  }
  console.log(`ok device information: ${info.manufacturer} ${info.model} ${info.firmwareVersion}`);

  // Older clients ask GetCapabilities instead of GetServices.
  const { data: caps } = await call(cam, 'getCapabilities');
  assert.strictEqual(caps.events.XAddr, `http://${host}/onvif/event_service`, 'capabilities events address');
  const { data: scopes } = await call(cam, 'getScopes');
  assert.ok(scopes.length >= 1, 'scopes');
  const { data: hostname } = await call(cam, 'getHostname');
  assert.ok(hostname && hostname.fromDHCP !== undefined, 'hostname information');
  console.log('ok capabilities, scopes, hostname');

  // --- pull point ---
  const created = await call(cam, 'createPullPointSubscription');
  const address = cam.events.subscription.subscriptionReference.address;
  assert.match(address.href, new RegExp(`^http://${escaped}/Subscription\\?Idx=\\d+$`), 'subscription address');
  assert.ok(created.data.terminationTime > created.data.currentTime, 'termination after now');
  console.log(`ok create pull point: ${address.href}`);

  // The pull waits in the service until the hub delivers the event.
  const pulled = call(cam, 'pullMessages', { messageLimit: 10 });
  await publish();
  const { data, xml } = await pulled;
  assert.ok(data.notificationMessage, 'a notification arrived');
  assert.ok(xml.includes('tns1:VideoSource/MotionAlarm'), 'motion alarm topic');
  assert.ok(xml.includes('Name="State" Value="true"'), 'alarm state');
  console.log('ok pull: motion alarm received');

  const renewed = await call(cam, 'renew', {});
  assert.ok(renewed.xml.includes('RenewResponse'), 'renew response');
  console.log('ok renew');

  const gone = await call(cam, 'unsubscribe');
  assert.ok(gone.xml.includes('UnsubscribeResponse'), 'unsubscribe response');
  console.log('ok unsubscribe');

  // --- push ---
  const consumer = await startConsumer();
  try {
    const url = `http://${consumerHost}:${consumer.port}/notify`;
    await call(cam, 'subscribe', { url });
    const pushAddress = cam.events.subscription.subscriptionReference.address;
    assert.match(pushAddress.href, new RegExp(`^http://${escaped}/Subscription\\?Idx=\\d+$`), 'push subscription address');
    console.log(`ok subscribe: ${pushAddress.href} -> ${url}`);
    await publish();
    const notify = await consumer.received;
    assert.strictEqual(notify.method, 'POST');
    assert.strictEqual(notify.url, '/notify');
    assert.ok(notify.body.includes('Notify'), 'a Notify message');
    assert.ok(notify.body.includes('tns1:VideoSource/MotionAlarm'), 'motion alarm topic in the Notify');
    console.log('ok push: Notify received');
    const ended = await call(cam, 'unsubscribe');
    assert.ok(ended.xml.includes('UnsubscribeResponse'), 'unsubscribe push response');
    console.log('ok unsubscribe push');
  } finally {
    consumer.server.close();
  }
}

const guard = setTimeout(() => {
  console.error('timed out');
  process.exit(1);
}, 120000);
main().then(() => {
  clearTimeout(guard);
  console.log('all ok');
  process.exit(0);
}, (err) => {
  console.error(`FAILED: ${err && err.stack ? err.stack : err}`);
  process.exit(1);
});
