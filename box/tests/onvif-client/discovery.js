// Finds the camera as ONVIF client applications do, by WS-Discovery, and
// checks what the responder must not answer. Runs inside the namespace that
// holds the host's end of the camera's link (never in the host's own).
//
//   node discovery.js listen OUT               records Hello and Bye (one JSON line each) until a Bye
//   node discovery.js onvif CAMERA NAME        the `onvif` package: Discovery.probe(), then Cam.connect()
//   node discovery.js node-onvif CAMERA NAME   the `node-onvif` package: startProbe()
//   node discovery.js probe CAMERA [ipv6 IF]   one Probe answered once, RelatesTo it; prints the delay
//                                              (EXPECT_PORT, EXPECT_METADATA_VERSION: what it must name)
//   node discovery.js resolve CAMERA EPR       a Resolve by EPR gets ResolveMatches; another EPR nothing
//   node discovery.js silent CASE CAMERA [ADDR|IF]  the datagram of CASE gets no answer, a Probe after it does
//   node discovery.js burst CAMERA             a burst of Probes gets at most the sender's share of answers
//   node discovery.js measure [N]              figures: probe-to-answer times and datagrams per Probe
//
// NAME is the camera's name from the Product group ("Brand Name").
'use strict';

const assert = require('assert');
const dgram = require('dgram');
const fs = require('fs');
const os = require('os');
const crypto = require('crypto');

const GROUP4 = '239.255.255.250';
const GROUP6 = 'ff02::c';
const PORT = 3702;
const WSD = 'http://schemas.xmlsoap.org/ws/2005/04/discovery';
// The responder answers within 500 ms of a request; this is the most a
// check waits for an answer that must come (the ARM build runs emulated).
const ANSWER_LIMIT_MS = 5000;
// After the answer to a later Probe, an answer to an earlier datagram would
// have come within the responder's 500 ms.
const AFTER_MS = 700;

function uuid() { return `urn:uuid:${crypto.randomUUID()}`; }

function envelope(id, action, body, extra = '') {
  return '<?xml version="1.0" encoding="UTF-8"?>' +
    '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" ' +
    'xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" ' +
    `xmlns:d="${WSD}" xmlns:dn="http://www.onvif.org/ver10/network/wsdl"><s:Header>` +
    `<a:MessageID>${id}</a:MessageID><a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>` +
    `<a:Action>${WSD}/${action}</a:Action>${extra}</s:Header><s:Body>${body}</s:Body></s:Envelope>`;
}
const probe = (id, inside = '<d:Types>dn:NetworkVideoTransmitter</d:Types>') =>
  envelope(id, 'Probe', `<d:Probe>${inside}</d:Probe>`);
const resolve = (id, epr) =>
  envelope(id, 'Resolve', `<d:Resolve><a:EndpointReference><a:Address>${epr}</a:Address></a:EndpointReference></d:Resolve>`);

function field(xml, name) {
  const m = xml.match(new RegExp(`<(?:\\w+:)?${name}[^>]*>([^<]*)</(?:\\w+:)?${name}>`));
  return m ? m[1].trim() : null;
}

function decodedName(scopes) {
  const prefix = 'onvif://www.onvif.org/name/';
  const s = scopes.find((x) => x.startsWith(prefix));
  return s === undefined ? null : decodeURIComponent(s.slice(prefix.length));
}

// A UDP socket that keeps every datagram it receives with its arrival time.
function open(family, bindAddress, bindPort) {
  return new Promise((resolveOpen, reject) => {
    const socket = dgram.createSocket({ type: family === 6 ? 'udp6' : 'udp4', reuseAddr: true });
    socket.received = [];
    socket.on('message', (msg, rinfo) => socket.received.push({ xml: msg.toString(), rinfo, at: Date.now() }));
    socket.once('error', reject);
    socket.bind(bindPort || 0, bindAddress, () => resolveOpen(socket));
  });
}

function send(socket, text, host, port = PORT) {
  return new Promise((ok, fail) => socket.send(Buffer.from(text), port, host, (e) => (e ? fail(e) : ok(Date.now()))));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until a datagram relating to ID has arrived on SOCKET; returns it.
async function answerTo(socket, id, limit = ANSWER_LIMIT_MS) {
  const end = Date.now() + limit;
  for (;;) {
    const got = socket.received.find((m) => field(m.xml, 'RelatesTo') === id);
    if (got) return got;
    if (Date.now() > end) return null;
    await sleep(10);
  }
}

function target(family, camera, iface) {
  return family === 6 ? `${GROUP6}%${iface}` : GROUP4;
}

async function listen(out) {
  const socket = dgram.createSocket({ type: 'udp4', reuseAddr: true });
  await new Promise((r) => socket.bind(PORT, '0.0.0.0', r));
  // The link appears when the box starts: join on it at once.
  let joined = null;
  const guard = Date.now() + 600000;
  while (!joined) {
    for (const list of Object.values(os.networkInterfaces())) {
      for (const a of list) if (a.family === 'IPv4' && !a.internal) joined = a.address;
    }
    if (!joined) {
      if (Date.now() > guard) process.exit(1);
      await sleep(10);
    }
  }
  socket.addMembership(GROUP4, joined);
  fs.appendFileSync(out, `${JSON.stringify({ joined })}\n`);
  socket.on('message', (msg, rinfo) => {
    const xml = msg.toString();
    const action = (field(xml, 'Action') || '').replace(`${WSD}/`, '');
    fs.appendFileSync(out, `${JSON.stringify({
      action, from: rinfo.address, id: field(xml, 'MessageID'), epr: field(xml, 'Address'),
      xaddrs: field(xml, 'XAddrs'), scopes: field(xml, 'Scopes'), types: field(xml, 'Types'),
    })}\n`);
    if (action === 'Bye') process.exit(0);
  });
  setTimeout(() => process.exit(1), 600000);
}

async function withOnvif(camera, name) {
  const { Discovery } = require('onvif');
  const names = [];
  Discovery.on('device', (cam, rinfo, xml) => names.push(decodedName((field(xml, 'Scopes') || '').split(/\s+/))));
  const cams = await new Promise((ok, fail) =>
    Discovery.probe({ timeout: 3000 }, (err, found) => (err ? fail(new Error(String(err))) : ok(found))));
  assert.strictEqual(cams.length, 1, `cameras found: ${cams.length}`);
  const cam = cams[0];
  assert.strictEqual(cam.hostname, camera, 'the camera at its eth0 address');
  assert.deepStrictEqual(names, [name], 'the name scope');
  console.log(`ok onvif Discovery.probe: ${cam.hostname}:${cam.port}${cam.path} ${cam.urn} "${names[0]}"`);
  await new Promise((ok, fail) => cam.connect((err) => (err ? fail(err) : ok())));
  assert.strictEqual(cam.uri.events.href, `http://${camera}/onvif/event_service`, 'events address');
  const info = await new Promise((ok, fail) => cam.getDeviceInformation((e, d) => (e ? fail(e) : ok(d))));
  assert.strictEqual(`${info.manufacturer} ${info.model}`, name, 'device information');
  console.log(`ok Cam from the discovered address connects: events at ${cam.uri.events.href}`);
}

async function withNodeOnvif(camera, name) {
  const onvif = require('node-onvif');
  const list = await onvif.startProbe();
  assert.strictEqual(list.length, 1, `cameras found: ${list.length}`);
  const d = list[0];
  assert.deepStrictEqual(d.xaddrs, [`http://${camera}/onvif/device_service`], 'XAddrs');
  // node-onvif takes the name scope's last segment as it is written.
  assert.strictEqual(decodeURIComponent(d.name), name, 'name');
  assert.ok(d.urn.startsWith('urn:uuid:'), 'endpoint');
  console.log(`ok node-onvif startProbe: ${d.xaddrs[0]} ${d.urn} "${decodeURIComponent(d.name)}"`);
}

async function oneProbe(camera, family, iface) {
  const socket = await open(family);
  try {
    const id = uuid();
    const sent = await send(socket, probe(id), target(family, camera, iface));
    const answer = await answerTo(socket, id);
    assert.ok(answer, 'an answer');
    await sleep(AFTER_MS);
    const answers = socket.received.filter((m) => field(m.xml, 'RelatesTo') === id);
    assert.strictEqual(answers.length, 1, 'packets sent for one Probe');
    assert.strictEqual(socket.received.length, 1, 'nothing else');
    const xml = answer.xml;
    assert.strictEqual(field(xml, 'Action'), `${WSD}/ProbeMatches`);
    assert.match(field(xml, 'Address'), /^urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-000f7c123456$/);
    const version = field(xml, 'MetadataVersion');
    assert.ok(/^\d+$/.test(version), 'MetadataVersion');
    if (process.env.EXPECT_METADATA_VERSION) assert.strictEqual(version, process.env.EXPECT_METADATA_VERSION, 'MetadataVersion');
    const xaddrs = field(xml, 'XAddrs').split(' ');
    const port = process.env.EXPECT_PORT ? `:${process.env.EXPECT_PORT}` : '';
    assert.strictEqual(xaddrs[0], `http://${camera}${port}/onvif/device_service`);
    if (family === 6) {
      assert.strictEqual(xaddrs.length, 2, 'an IPv6 XAddr too');
      assert.match(xaddrs[1], new RegExp(`^http://\\[fe80::[0-9a-f:]+\\]${port}/onvif/device_service$`));
      assert.ok(answer.rinfo.address.startsWith('fe80:'), 'answered from the link-local address');
    } else {
      assert.strictEqual(xaddrs.length, 1);
      assert.strictEqual(answer.rinfo.address, camera, 'answered from eth0');
    }
    console.log(`ok ProbeMatches over IPv${family} in ${answer.at - sent} ms: ${xaddrs.join(' ')}, metadata version ${version}`);
  } finally {
    socket.close();
  }
}

async function resolveCheck(camera, epr) {
  const socket = await open(4);
  try {
    const id = uuid();
    await send(socket, resolve(id, epr), GROUP4);
    const answer = await answerTo(socket, id);
    assert.ok(answer, 'ResolveMatches');
    assert.strictEqual(field(answer.xml, 'Action'), `${WSD}/ResolveMatches`);
    assert.strictEqual(field(answer.xml, 'Address'), epr);
    assert.strictEqual(field(answer.xml, 'XAddrs'), `http://${camera}/onvif/device_service`);
    const other = uuid();
    await send(socket, resolve(other, 'urn:uuid:7d4ec1b0-9a3f-11ee-b4d1-000000000001'), GROUP4);
    const id2 = uuid();
    await send(socket, probe(id2), GROUP4);
    assert.ok(await answerTo(socket, id2), 'a Probe after it is answered');
    await sleep(AFTER_MS);
    assert.strictEqual(socket.received.length, 2, 'the other endpoint got no answer');
    console.log('ok Resolve: ResolveMatches for the camera, nothing for another endpoint');
  } finally {
    socket.close();
  }
}

// Datagrams that must get no answer. Each goes out from its own socket; a
// good Probe from another socket afterwards shows the responder still
// answers, and that the bad one had its chance to be answered first.
function badCase(name) {
  const id = uuid();
  const cases = {
    'not-xml': { text: `PROBE ${id}` },
    'cut-short': { text: probe(id).slice(0, 300) },
    'soap-1.1': { text: probe(id).replace('http://www.w3.org/2003/05/soap-envelope', 'http://schemas.xmlsoap.org/soap/envelope/') },
    'entity': { text: `<!DOCTYPE s [<!ENTITY a "x">]>${probe(id)}` },
    'oversize': { text: probe(id, `<!--${'x'.repeat(4100)}--><d:Types>dn:NetworkVideoTransmitter</d:Types>`) },
    'other-type': { text: probe(id, '<d:Types>dn:NetworkVideoDisplay</d:Types>') },
    'other-scope': { text: probe(id, '<d:Scopes>onvif://www.onvif.org/location/nowhere</d:Scopes>') },
    'other-rule': { text: probe(id, `<d:Scopes MatchBy="${WSD}/ldap">onvif://www.onvif.org/type</d:Scopes>`) },
    'low-port': { text: probe(id), port: 999 },
    'off-link': { text: probe(id), addressed: true },
    'off-link6': { text: probe(id), addressed: true, family: 6 },
    'repeat': { text: probe(id), again: true },
  };
  assert.ok(cases[name], `no case ${name}`);
  return { id, family: 4, ...cases[name] };
}

async function silent(name, camera, where) {
  const c = badCase(name);
  // WHERE: the off-link address to send from (v6: ADDRESS%INTERFACE).
  const [from, iface] = (where || '').split('%');
  const bad = await open(c.family, c.addressed ? from : undefined, c.port);
  const good = await open(4);
  try {
    const to = c.family === 6 ? `${GROUP6}%${iface}` : GROUP4;
    if (c.again) {
      // The same Probe twice: answered once.
      await send(bad, c.text, to);
      assert.ok(await answerTo(bad, c.id), 'the first copy answered');
    }
    await send(bad, c.text, to);
    const id = uuid();
    await send(good, probe(id), GROUP4);
    assert.ok(await answerTo(good, id), 'a Probe after it is answered');
    await sleep(AFTER_MS);
    assert.strictEqual(bad.received.length, c.again ? 1 : 0, `answers to the ${name} datagram`);
    console.log(`ok no answer to ${name}; the next Probe answered`);
  } finally {
    bad.close();
    good.close();
  }
}

async function burst() {
  const socket = await open(4);
  try {
    const ids = [];
    for (let i = 0; i < 20; i++) {
      ids.push(uuid());
      await send(socket, probe(ids[i]), GROUP4);
    }
    await answerTo(socket, ids[0]);
    await sleep(AFTER_MS);
    const n = socket.received.length;
    assert.ok(n >= 1 && n <= 5, `answers to 20 Probes: ${n}`);
    console.log(`ok 20 Probes at once: ${n} answers`);
  } finally {
    socket.close();
  }
}

// Figures, not a check: N Probes 600 ms apart (within the sender's rate),
// each from a fresh socket; the time to its answer and the datagrams it got.
async function measure(count) {
  const times = [];
  const packets = [];
  for (let i = 0; i < count; i++) {
    const socket = await open(4);
    const id = uuid();
    const sent = await send(socket, probe(id), GROUP4);
    const answer = await answerTo(socket, id);
    await sleep(600);
    if (answer) times.push(answer.at - sent);
    packets.push(socket.received.length);
    socket.close();
  }
  times.sort((a, b) => a - b);
  const mean = (xs) => (xs.reduce((a, b) => a + b, 0) / xs.length).toFixed(2);
  console.log(`${count} Probes: ${times.length} answered; probe to answer min ${times[0]} ms, ` +
    `median ${times[Math.floor(times.length / 2)]} ms, max ${times[times.length - 1]} ms; ` +
    `datagrams received per Probe: mean ${mean(packets)}, max ${Math.max(...packets)}`);
}

async function main() {
  const [mode, ...args] = process.argv.slice(2);
  switch (mode) {
    case 'listen': return listen(args[0]);
    case 'onvif': return withOnvif(args[0], args[1]);
    case 'node-onvif': return withNodeOnvif(args[0], args[1]);
    case 'probe': return args[1] === 'ipv6' ? oneProbe(args[0], 6, args[2]) : oneProbe(args[0], 4);
    case 'resolve': return resolveCheck(args[0], args[1]);
    case 'silent': return silent(args[0], args[1], args[2]);
    case 'burst': return burst();
    case 'measure': return measure(Number(args[0] || 30));
    default: throw new Error(`unknown mode ${mode}`);
  }
}

if (process.argv[2] !== 'listen' && process.argv[2] !== 'measure') {
  setTimeout(() => { console.error('timed out'); process.exit(1); }, 60000).unref();
}
main().then(() => {
  if (process.argv[2] !== 'listen') process.exit(0);
}, (err) => {
  console.error(`FAILED: ${err && err.stack ? err.stack : err}`);
  process.exit(1);
});
