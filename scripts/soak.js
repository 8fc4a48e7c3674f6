// The soak run's driver: a compressed day of clients against a running camera
// box, from the host side of its link, with samples of every service and a
// report. scripts/soak.sh brings the box up and runs this; see the README.
//
// Settings come from the environment (all set by soak.sh):
//   SOAK_CAM, SOAK_HOST_ADDR  the camera's and the host's address on the link
//   SOAK_SECONDS, SOAK_WARMUP the run's and the warm-up's length
//   SOAK_OUT                  the report folder
//   SOAK_PUBLISH              the publisher command (JSON array), run with "-s motion 1"
//   SOAK_PIDS                 the box's file of service pids
//   SOAK_CARD, SOAK_RESERVE_MB the SD card's mount point and the storage agent's reserve
//   SOAK_DROP_PORT            a host port whose packets the camera's firewall drops
//   SOAK_SLOW                 a factor for every time limit (emulated programs)
//   SOAK_CLK_TCK              the kernel's clock ticks per second
//   SOAK_GUEST                1: the camera's programs run under qemu-user
'use strict';

const fs = require('fs');
const http = require('http');
const net = require('net');
const path = require('path');
const { spawn } = require('child_process');

const env = (name, fallback) => {
  const v = process.env[name];
  if (v === undefined || v === '') {
    if (fallback === undefined) throw new Error(`${name} is not set`);
    return fallback;
  }
  return v;
};
const CAM = env('SOAK_CAM');
const HOST_ADDR = env('SOAK_HOST_ADDR');
const RUN_S = Number(env('SOAK_SECONDS'));
const WARMUP_S = Number(env('SOAK_WARMUP'));
const OUT = env('SOAK_OUT');
const PUBLISH = JSON.parse(env('SOAK_PUBLISH'));
const PIDS = env('SOAK_PIDS');
const CARD = env('SOAK_CARD');
const RESERVE_MB = Number(env('SOAK_RESERVE_MB'));
const DROP_PORT = Number(env('SOAK_DROP_PORT'));
const SLOW = Number(env('SOAK_SLOW', '1'));
const CLK_TCK = Number(env('SOAK_CLK_TCK', '100'));
const GUEST = env('SOAK_GUEST', '0') === '1';
const SAMPLE_MS = 10000;
const GONE_AT_S = Math.max(15, Math.min(0.4 * RUN_S, RUN_S - 100));

// Bounds on growth after the warm-up (end of run against the warm-up's end).
const BOUND = {
  rssKB: (base) => 2048 + base * 0.10,
  fds: () => 10,
  threads: () => 10,
};

const t0 = Date.now();
const now = () => (Date.now() - t0) / 1000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let running = true;  // the load runs; false in the closing phase

// ---- failures, operations and their latencies ---------------------------------------

const failures = [];  // {t, what}
function fail(what) {
  failures.push({ t: now(), what });
  if (failures.length <= 50) console.error(`soak: FAULT at ${now().toFixed(1)} s: ${what}`);
}

const SERVICE_OF = {};  // operation -> which service's latency line it joins
const ops = new Map();  // name -> {count, errors, lat: []}
let windowLat = {};     // service -> latencies of the current sample
function record(op, service, ms, ok, why) {
  SERVICE_OF[op] = service;
  let o = ops.get(op);
  if (!o) { o = { count: 0, errors: 0, lat: [] }; ops.set(op, o); }
  o.count++;
  o.lat.push(ms);
  if (service) (windowLat[service] = windowLat[service] || []).push(ms);
  if (!ok) {
    o.errors++;
    fail(`${op}: ${why}`);
  }
}
function pct(sorted, p) {
  if (sorted.length === 0) return 0;
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

// ---- HTTP ------------------------------------------------------------------------------

// A connection per request: a client that reuses an idle keep-alive connection
// races the web server closing it, which is no fault of the camera's. The
// pipelined bursts hold their connections themselves.
const agent = new http.Agent({ keepAlive: false, maxSockets: 64 });
const TIMEOUT_MS = 30000 * SLOW;

// One request; resolves {status, body, ms} or {error, ms}. Never rejects.
function request(method, url, body, headers = {}, timeoutMs = TIMEOUT_MS) {
  return new Promise((resolve) => {
    const started = process.hrtime.bigint();
    const ms = () => Number(process.hrtime.bigint() - started) / 1e6;
    let done = false;
    const finish = (v) => { if (!done) { done = true; resolve({ ...v, ms: ms() }); } };
    let u;
    try { u = new URL(url); } catch (e) { finish({ error: `no address (${url})` }); return; }
    const req = http.request({
      host: u.hostname, port: u.port || 80, path: u.pathname + u.search, method, agent,
      headers: { ...headers, ...(body !== undefined ? { 'Content-Length': Buffer.byteLength(body) } : {}) },
    }, (res) => {
      const chunks = [];
      let size = 0;
      res.on('data', (c) => { size += c.length; if (size <= 4 << 20) chunks.push(c); });
      res.on('end', () => finish({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', (e) => finish({ error: e.message }));
    });
    req.setTimeout(timeoutMs, () => { req.destroy(new Error(`unanswered after ${timeoutMs} ms`)); });
    req.on('error', (e) => finish({ error: e.message }));
    if (body !== undefined) req.write(body);
    req.end();
  });
}

const NS = {
  s: 'http://www.w3.org/2003/05/soap-envelope',
  a: 'http://www.w3.org/2005/08/addressing',
  tet: 'http://www.onvif.org/ver10/events/wsdl',
  wsnt: 'http://docs.oasis-open.org/wsn/b-2',
  wsntw: 'http://docs.oasis-open.org/wsn/bw-2',
  tds: 'http://www.onvif.org/ver10/device/wsdl',
};
function envelope(action, to, body) {
  return `<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="${NS.s}" xmlns:a="${NS.a}" ` +
    `xmlns:tet="${NS.tet}" xmlns:wsnt="${NS.wsnt}" xmlns:tds="${NS.tds}"><s:Header>` +
    `<a:Action>${action}</a:Action>${to ? `<a:To>${to}</a:To>` : ''}</s:Header><s:Body>${body}</s:Body></s:Envelope>`;
}
const SOAP_HEADERS = { 'Content-Type': 'application/soap+xml; charset=utf-8' };
const EVENTS_URL = `http://${CAM}/onvif/event_service`;
const DEVICE_URL = `http://${CAM}/onvif/device_service`;
const PARAM_URL = `http://${CAM}/cgi-bin/param.cgi`;

// A SOAP call whose answer must hold `expect`; records the operation.
async function soap(op, service, url, action, to, body, expect, timeoutMs) {
  const r = await request('POST', url, envelope(action, to, body), SOAP_HEADERS, timeoutMs);
  const ok = !r.error && r.status === 200 && r.body.includes(expect);
  const why = r.error ? r.error : `HTTP ${r.status}, ${r.body.slice(0, 160).replace(/\s+/g, ' ')}`;
  return { r, ok, why, record: () => record(op, service, r.ms, ok, why) };
}

const textOf = (xml, tag) => {
  const m = xml.match(new RegExp(`<[\\w-]*:?${tag}>([^<]*)</[\\w-]*:?${tag}>`));
  return m ? m[1] : null;
};
// Seconds a subscription has left by its answer (TerminationTime - CurrentTime).
function lifetimeOf(xml) {
  const cur = Date.parse(textOf(xml, 'CurrentTime') || '');
  const term = Date.parse(textOf(xml, 'TerminationTime') || '');
  return Number.isFinite(cur) && Number.isFinite(term) ? (term - cur) / 1000 : null;
}
// The UtcTime of each notification in the order given.
function messageTimes(xml) {
  const times = [];
  const re = /<tt:Message UtcTime="([^"]+)"/g;
  let m;
  while ((m = re.exec(xml)) !== null) times.push(Date.parse(m[1]));
  return times;
}

// ---- events: the publisher ------------------------------------------------------------

const pub = { total: 0, acked: 0, paused: false, busy: false, waiters: [], proc: null };
function startPublisher() {
  const [cmd, ...args] = PUBLISH;
  pub.proc = spawn(cmd, [...args, '-s', 'motion', '1'], { stdio: ['pipe', 'pipe', 'pipe'] });
  let buf = '';
  pub.proc.stdout.on('data', (c) => {
    buf += c;
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const n = Number(buf.slice(0, nl));
      buf = buf.slice(nl + 1);
      if (Number.isFinite(n)) pub.acked = n;
      const w = pub.waiters;
      pub.waiters = [];
      w.forEach((f) => f());
    }
  });
  pub.proc.stderr.on('data', (c) => fail(`publisher: ${String(c).trim()}`));
  pub.proc.on('exit', (code) => { if (running) fail(`publisher ended (${code})`); });
}
// Publishes n events at once; resolves when the hub has been sent them.
async function publish(n) {
  while (pub.paused && running) await sleep(50);
  if (!running) return;
  pub.busy = true;
  pub.total += n;
  const want = pub.total;
  pub.proc.stdin.write(`${n}\n`);
  const deadline = Date.now() + TIMEOUT_MS;
  while (pub.acked < want && Date.now() < deadline) await new Promise((r) => { pub.waiters.push(r); setTimeout(r, 500); });
  if (pub.acked < want) fail(`publisher: ${want - pub.acked} events not sent within ${TIMEOUT_MS} ms`);
  pub.busy = false;
  // What a subscription could have lost: whatever its queue held beyond 256
  // (counting every event sent so far as arrived, which errs towards allowing).
  for (const sub of [...pullers, ...pushers]) {
    if (!sub.active || sub.budget === undefined) continue;
    const backlog = pub.acked - sub.base - sub.received - sub.budget;
    if (backlog > 256) sub.budget += backlog - 256;
  }
}
let bursts = { steady: 0, bursts: 0, largest: 0 };
// One event every 3 s and a burst of 5 to 40 every one to two minutes: less
// than the one Notify a second a push subscription delivers (it pauses a
// second before each connection), so that an answering consumer keeps up.
// Runs of 15 minutes and more also send one burst of 400 at a quarter of the
// run, past the queue bound of every subscription, which a push consumer
// takes minutes to work off.
async function publisherLoop() {
  let nextBurst = now() + 20;
  let bigDone = RUN_S < 900;
  while (running) {
    await publish(1);
    bursts.steady++;
    if (now() >= nextBurst) {
      const big = !bigDone && now() > RUN_S * 0.25;
      const n = big ? 400 : 5 + Math.floor(Math.random() * 36);
      bigDone = bigDone || big;
      await publish(n);
      bursts.bursts++;
      bursts.largest = Math.max(bursts.largest, n);
      nextBurst = now() + 60 + Math.random() * 60;
    }
    await sleep(3000);
  }
}

// Holds the publisher and waits until every polling pull point has what was
// published (or has pulled empty after the hold began, its shortfall being
// what its queue bound dropped). Subscriptions change only in these holds, so
// that each knows exactly which events it should get.
let holdDepth = 0;
async function hold() {
  holdDepth++;
  pub.paused = true;
  while (pub.busy) await sleep(20);
  const since = Date.now();
  const deadline = since + 30000 * SLOW;
  for (;;) {
    const behind = pullers.filter((p) => p.polling && p.active && p.received < pub.total - p.base &&
      !(p.emptySince && p.emptySince > since));
    if (behind.length === 0) return;
    if (Date.now() > deadline) {
      for (const p of behind) {
        fail(`pull point ${p.name}: ${pub.total - p.base - p.received} events still missing 30 s after the publisher stopped`);
        p.emptySince = Date.now();  // reported once
      }
      return;
    }
    await sleep(50);
  }
}
function release() {
  if (--holdDepth === 0) pub.paused = false;
}

// ---- pull points -----------------------------------------------------------------------

const pullers = [];
const pullStats = { created: 0, unsubscribed: 0, renewed: 0, delivered: 0, dropped: 0, endedByUnsubscribe: 0 };
const endedPullers = [];  // the figures of pull points already ended

class Puller {
  constructor(i, polling) {
    this.slot = i;
    this.polling = polling;
    this.generation = 0;
  }
  get name() { return `pp${this.slot}.${this.generation}`; }
  async create() {
    this.generation++;
    const c = await soap('CreatePullPointSubscription', 'events', EVENTS_URL,
      `${NS.tet}/EventPortType/CreatePullPointSubscriptionRequest`, null,
      '<tet:CreatePullPointSubscription><tet:InitialTerminationTime>PT60S</tet:InitialTerminationTime></tet:CreatePullPointSubscription>',
      'CreatePullPointSubscriptionResponse');
    c.record();
    if (!c.ok) return false;
    this.address = textOf(c.r.body, 'Address');
    this.base = pub.total;
    this.received = 0;
    this.budget = 0;     // drops the queue bound allows, from what was published between pulls
    this.lastTime = 0;
    this.emptySince = 0;
    this.active = true;
    this.ending = false;
    this.renewAt = Date.now() + 0.8 * (lifetimeOf(c.r.body) || 60) * 1000;
    pullStats.created++;
    if (this.polling) this.loop = this.pollLoop();
    this.renewer = this.renewLoop();
    return true;
  }
  async pollLoop() {
    while (this.active && !this.ending) {
      const sent = Date.now();
      const c = await soap('PullMessages', null, this.address,
        `${NS.tet}/PullPointSubscription/PullMessagesRequest`, this.address,
        '<tet:PullMessages><tet:Timeout>PT5S</tet:Timeout><tet:MessageLimit>1000</tet:MessageLimit></tet:PullMessages>',
        'PullMessagesResponse', (5000 + 30000) * SLOW);
      if (this.ending) {
        // Unsubscribed while this pull waited: a fault is its answer too.
        if (!c.r.error) { pullStats.endedByUnsubscribe++; break; }
      }
      c.record();
      if (!c.ok) { await sleep(1000); continue; }
      const times = messageTimes(c.r.body);
      const count = (c.r.body.match(/<wsnt:NotificationMessage>/g) || []).length;
      if (count !== times.length || (count > 0 && !c.r.body.includes('tns1:VideoSource/MotionAlarm'))) {
        fail(`pull point ${this.name}: a notification that is not a motion alarm`);
      }
      for (const t of times) {
        if (t < this.lastTime) fail(`pull point ${this.name}: notifications out of order`);
        this.lastTime = t;
      }
      this.received += count;
      if (count === 0) this.emptySince = sent;
    }
  }
  async renewLoop() {
    while (this.active) {
      while (this.active && Date.now() < this.renewAt) await sleep(200);
      if (!this.active) return;
      const c = await soap('Renew', 'events', this.address,
        `${NS.wsntw}/SubscriptionManager/RenewRequest`, this.address,
        '<wsnt:Renew><wsnt:TerminationTime>PT60S</wsnt:TerminationTime></wsnt:Renew>', 'RenewResponse');
      if (!this.active) return;
      c.record();
      pullStats.renewed++;
      this.renewAt = Date.now() + 0.8 * ((c.ok && lifetimeOf(c.r.body)) || 10) * 1000;
    }
  }
  // Ends the subscription inside a hold; settles its counts.
  async end() {
    this.ending = true;
    const c = await soap('Unsubscribe', 'events', this.address,
      `${NS.wsntw}/SubscriptionManager/UnsubscribeRequest`, this.address, '<wsnt:Unsubscribe/>', 'UnsubscribeResponse');
    c.record();
    this.active = false;
    if (this.loop) await this.loop;
    await this.renewer;
    pullStats.unsubscribed++;
    this.settle();
  }
  settle() {
    const expected = pub.total - this.base;
    const missing = expected - this.received;
    const fig = { name: this.name, polling: this.polling, expected, received: this.received, dropped: 0 };
    if (this.polling) {
      if (missing < 0) fail(`pull point ${this.name}: ${-missing} notifications more than were published`);
      else if (missing > this.budget) fail(`pull point ${this.name}: ${missing} events lost (the queue bound allows ${this.budget})`);
      fig.dropped = Math.max(0, missing);
      pullStats.dropped += fig.dropped;
      pullStats.delivered += this.received;
    }
    endedPullers.push(fig);
  }
}

// The pull point that never polls: its queue must hold exactly the newest 256.
async function checkSilent(p) {
  const c = await soap('PullMessages', null, p.address, `${NS.tet}/PullPointSubscription/PullMessagesRequest`, p.address,
    '<tet:PullMessages><tet:Timeout>PT1S</tet:Timeout><tet:MessageLimit>1000</tet:MessageLimit></tet:PullMessages>',
    'PullMessagesResponse');
  c.record();
  const expected = pub.total - p.base;
  const count = (c.r.body.match(/<wsnt:NotificationMessage>/g) || []).length;
  const want = Math.min(256, expected);
  if (c.ok && count !== want) fail(`silent pull point ${p.name}: holds ${count} notifications, the bound says ${want} of ${expected}`);
  p.received = count;
  p.dropped = expected - count;
  return { expected, held: count };
}

// ---- push subscriptions ------------------------------------------------------------------

const pushers = [];
class Pusher {
  // kind: answering | slow | dropped | gone
  constructor(kind) { this.kind = kind; this.received = 0; this.lastTime = 0; this.lastArrival = 0; }
  async listen() {
    if (this.kind === 'dropped') { this.port = DROP_PORT; return; }
    if (this.kind === 'slow') {
      // Leaves each connection unread for 3 s, then reads the request to its end.
      this.server = net.createServer((sock) => {
        const chunks = [];
        sock.pause();
        const timer = setTimeout(() => sock.resume(), 3000);
        sock.on('data', (c) => chunks.push(c));
        sock.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          this.arrive(text.slice(text.indexOf('\r\n\r\n') + 4));
          sock.end('HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n');
        });
        sock.on('error', () => clearTimeout(timer));
      });
      await new Promise((r, j) => { this.server.once('error', j); this.server.listen(0, HOST_ADDR, r); });
      this.port = this.server.address().port;
      return;
    }
    this.server = http.createServer((req, res) => {
      let body = '';
      req.setEncoding('utf8');
      req.on('data', (c) => { if (body.length < 1 << 20) body += c; });
      req.on('end', () => {
        const answer = () => { res.writeHead(200, { 'Content-Type': 'application/soap+xml' }); res.end(); };
        this.arrive(body);
        answer();
      });
    });
    this.server.keepAliveTimeout = 60000;
    await new Promise((r, j) => { this.server.once('error', j); this.server.listen(0, HOST_ADDR, r); });
    this.port = this.server.address().port;
  }
  arrive(body) {
    const times = messageTimes(body);
    if (!body.includes('Notify') || times.length === 0) { fail(`push ${this.kind}: a request that is not a Notify`); return; }
    for (const t of times) {
      if (t < this.lastTime) fail(`push ${this.kind}: notifications out of order`);
      this.lastTime = t;
    }
    this.received += times.length;
    this.lastArrival = Date.now();
  }
  async subscribe() {
    const url = `http://${HOST_ADDR}:${this.port}/notify/${this.kind}`;
    const c = await soap('Subscribe', 'events', EVENTS_URL, `${NS.wsntw}/NotificationProducer/SubscribeRequest`, null,
      `<wsnt:Subscribe><wsnt:ConsumerReference><a:Address>${url}</a:Address></wsnt:ConsumerReference>` +
      '<wsnt:InitialTerminationTime>PT60S</wsnt:InitialTerminationTime></wsnt:Subscribe>', 'SubscribeResponse');
    c.record();
    if (!c.ok) return false;
    this.address = textOf(c.r.body, 'Address');
    this.base = pub.total;
    this.budget = 0;
    this.active = true;
    this.renewAt = Date.now() + 0.8 * (lifetimeOf(c.r.body) || 60) * 1000;
    this.renewer = (async () => {
      while (this.active) {
        while (this.active && Date.now() < this.renewAt) await sleep(200);
        if (!this.active) return;
        const r = await soap('Renew', 'events', this.address, `${NS.wsntw}/SubscriptionManager/RenewRequest`, this.address,
          '<wsnt:Renew><wsnt:TerminationTime>PT60S</wsnt:TerminationTime></wsnt:Renew>', 'RenewResponse');
        if (!this.active) return;
        r.record();
        pullStats.renewed++;
        this.renewAt = Date.now() + 0.8 * ((r.ok && lifetimeOf(r.r.body)) || 10) * 1000;
      }
    })();
    return true;
  }
  // The consumer goes away without a word: its server closes, renewals stop.
  async goAway() {
    this.active = false;
    await this.renewer;
    this.server.closeAllConnections();
    await new Promise((r) => this.server.close(r));
    this.server = null;
    this.goneAt = pub.total;
  }
}

// ---- the settings page -------------------------------------------------------------------

const GROUPS = ['VideoEvtRcpt', 'SnapshotEvtRcpt', 'EvtdVideo', 'EvtdSnapshot', 'Audio', 'Audio_Out', 'Wireless',
  'System', 'Product', 'LED', 'DDNS', 'FELayout', 'Stream0', 'Stream1', 'Stream2', 'Stream3', 'Stream4',
  'MotionDetection', 'PrivacyMask', 'Network', 'RTSP', 'Video'];
const setStats = { bursts: 0, made: 0, kept: 0, lost: 0 };

async function paramGetAll() {
  const r = await request('GET', `${PARAM_URL}?group=${GROUPS.join(',')}&_=${Date.now()}`);
  const missing = r.error ? [] : GROUPS.filter((g) => !r.body.includes(`<${g}>`) || !r.body.includes(`</${g}>`));
  const ok = !r.error && r.status === 200 && missing.length === 0;
  record('param.cgi Get (all groups)', 'param.cgi', r.ms, ok,
    r.error || (r.status !== 200 ? `HTTP ${r.status}` : `groups missing: ${missing.join(',')}`));
  return ok ? r.body : null;
}

// Parameters set at once: several of one group, and two groups that share a
// file (MotionDetection and PrivacyMask). path is the element path in the group.
function setPlan(n) {
  return [
    { group: 'MotionDetection', path: ['W00', 'Name'], value: `soak ${n} a` },
    { group: 'MotionDetection', path: ['W01', 'Name'], value: `soak ${n} b` },
    { group: 'MotionDetection', path: ['W02', 'Sensitivity'], value: String(10 + (n % 80)) },
    { group: 'PrivacyMask', path: ['Switch'], value: String(n % 2) },
    { group: 'Stream0', path: ['TextOverlay', 'Text'], value: `soak ${n}` },
    { group: 'Stream0', path: ['H264', 'Bitrate'], value: String(2000 + (n % 1000)) },
    { group: 'Audio', path: ['Volume'], value: String(n % 100) },
    { group: 'Audio_Out', path: ['Volume'], value: String((n + 50) % 100) },
    { group: 'RTSP', path: ['LiveStream', 'S01', 'Name'], value: `soak${n}.sdp` },
  ];
}
// The value at path inside group's listing (the first match of each step).
function listedValue(listing, group, p) {
  let scope = listing;
  for (const step of [group, ...p]) {
    const open = scope.indexOf(`<${step}>`);
    if (open < 0) return null;
    const close = scope.indexOf(`</${step}>`, open);
    if (close < 0) return null;
    scope = scope.slice(open + step.length + 2, close);
  }
  return scope.trim();
}
async function setBurst() {
  const n = ++setStats.bursts;
  const plan = setPlan(n);
  await Promise.all(plan.map(async (s) => {
    const inner = [...s.path].reverse().reduce((acc, el) => `<${el}>${acc}</${el}>`, s.value);
    const r = await request('POST', `${PARAM_URL}?group=${s.group}`, `<root><${s.group}>${inner}</${s.group}></root>`,
      { 'Content-Type': 'text/xml' });
    const ok = !r.error && r.status === 200 && !/<Error>/.test(r.body);
    record('param.cgi Set', 'param.cgi', r.ms, ok, r.error || `HTTP ${r.status} ${r.body.slice(0, 120)}`);
    setStats.made++;
  }));
  // The system manager installs hand-off files after the answers: wait, with a limit.
  const groups = [...new Set(plan.map((s) => s.group))].join(',');
  const deadline = Date.now() + 20000 * SLOW;
  let wrong = plan;
  while (Date.now() < deadline) {
    const r = await request('GET', `${PARAM_URL}?group=${groups}&_=${Date.now()}`);
    if (!r.error && r.status === 200) {
      wrong = plan.filter((s) => listedValue(r.body, s.group, s.path) !== s.value);
      if (wrong.length === 0) break;
    }
    await sleep(500);
  }
  setStats.kept += plan.length - wrong.length;
  setStats.lost += wrong.length;
  for (const s of wrong) fail(`Set burst ${n}: ${s.group}/${s.path.join('/')} = "${s.value}" was lost`);
}

// ---- other ONVIF clients --------------------------------------------------------------

const DEVICE_CALLS = [
  ['GetDeviceInformation', '<tds:GetDeviceInformation/>', 'GetDeviceInformationResponse'],
  ['GetSystemDateAndTime', '<tds:GetSystemDateAndTime/>', 'GetSystemDateAndTimeResponse'],
  ['GetServices', '<tds:GetServices><tds:IncludeCapability>true</tds:IncludeCapability></tds:GetServices>', 'GetServicesResponse'],
  ['GetCapabilities', '<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>', 'GetCapabilitiesResponse'],
];
let deviceTurn = 0;
async function deviceCall() {
  const [name, body, expect] = DEVICE_CALLS[deviceTurn++ % DEVICE_CALLS.length];
  const c = await soap(`device ${name}`, 'device', DEVICE_URL, `${NS.tds}/${name}`, null, body, expect);
  c.record();
}
const GEP_BODY = envelope(`${NS.tet}/EventPortType/GetEventPropertiesRequest`, null, '<tet:GetEventProperties/>');
async function getEventProperties() {
  const r = await request('POST', EVENTS_URL, GEP_BODY, SOAP_HEADERS);
  const ok = !r.error && r.status === 200 && r.body.includes('GetEventPropertiesResponse');
  record('GetEventProperties', 'events', r.ms, ok, r.error || `HTTP ${r.status}`);
}

// One connection that sends `count` requests at once and reads every answer.
const pipeStats = { bursts: 0, requests: 0, answered: 0 };
function pipelineBurst(count) {
  return new Promise((resolve) => {
    const started = process.hrtime.bigint();
    const one = (last) => `POST /onvif/event_service HTTP/1.1\r\nHost: ${CAM}\r\n` +
      `Content-Type: application/soap+xml; charset=utf-8\r\nContent-Length: ${Buffer.byteLength(GEP_BODY)}\r\n` +
      `${last ? 'Connection: close\r\n' : ''}\r\n${GEP_BODY}`;
    let text = '';
    for (let i = 0; i < count; i++) text += one(i === count - 1);
    let buf = Buffer.alloc(0);
    const answers = [];
    let settled = false;
    const sock = net.connect(80, CAM);
    const finish = (why) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      sock.destroy();
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      const good = answers.filter((a) => a.status === 200 && a.body.includes('GetEventPropertiesResponse')).length;
      pipeStats.bursts++;
      pipeStats.requests += count;
      pipeStats.answered += good;
      record('pipelined burst', 'events', ms, good === count && !why,
        `${good} of ${count} pipelined requests answered${why ? ` (${why})` : ''}`);
      resolve();
    };
    const timer = setTimeout(() => finish(`unanswered after ${TIMEOUT_MS} ms`), TIMEOUT_MS);
    // Answers are read by their Content-Length or chunks, enough for this server's.
    const parse = () => {
      for (;;) {
        const head = buf.indexOf('\r\n\r\n');
        if (head < 0) return;
        const lines = buf.slice(0, head).toString('latin1').split('\r\n');
        const status = Number((lines[0].match(/^HTTP\/1\.[01] (\d{3})/) || [])[1]);
        const hdr = (name) => {
          const l = lines.find((x) => x.toLowerCase().startsWith(`${name}:`));
          return l ? l.slice(name.length + 1).trim() : null;
        };
        let rest = buf.slice(head + 4);
        let body;
        if (hdr('content-length') !== null) {
          const len = Number(hdr('content-length'));
          if (rest.length < len) return;
          body = rest.slice(0, len);
          rest = rest.slice(len);
        } else if ((hdr('transfer-encoding') || '').toLowerCase() === 'chunked') {
          const parts = [];
          let at = 0;
          for (;;) {
            const eol = rest.indexOf('\r\n', at);
            if (eol < 0) return;
            const size = parseInt(rest.slice(at, eol).toString('latin1'), 16);
            if (rest.length < eol + 2 + size + 2) return;
            parts.push(rest.slice(eol + 2, eol + 2 + size));
            at = eol + 2 + size + 2;
            if (size === 0) break;
          }
          body = Buffer.concat(parts);
          rest = rest.slice(at);
        } else {
          return;  // ends with the connection
        }
        answers.push({ status, body: body.toString('utf8') });
        buf = rest;
        if (answers.length === count) { finish(); return; }
      }
    };
    sock.on('data', (c) => { buf = Buffer.concat([buf, c]); parse(); });
    sock.on('error', (e) => finish(e.message));
    sock.on('close', () => finish(answers.length < count ? 'the connection closed' : null));
    sock.write(text);
  });
}

// ---- the recorder -------------------------------------------------------------------------

// A compressed day: a new hour folder every 30 s, 24 of them a day. Each
// clip is 256 KB every 3 s beside a 32 KB snapshot (about 6 MB a minute), so
// that the card fills past the reserve and the storage agent, which removes
// one folder of each kind every 20 s, recycles all along.
const rec = { clips: 0, snapshots: 0, bytes: 0, refolded: 0, minFreeMB: Infinity, written: [], dirs: new Set() };
const CLIP = Buffer.alloc(256 * 1024, 0x41);
const PIC = Buffer.alloc(32 * 1024, 0x4a);
const DAY0 = Date.UTC(2026, 11, 10);
function virtualStamp(tReal) {
  const hours = Math.floor(tReal / 30);
  const d = new Date(DAY0 + hours * 3600 * 1000);
  const p = (x) => String(x).padStart(2, '0');
  return { day: `${d.getUTCFullYear()}${p(d.getUTCMonth() + 1)}${p(d.getUTCDate())}`, hour: p(d.getUTCHours()) };
}
function freeMB() {
  const s = fs.statfsSync(CARD);
  return (s.bavail * s.bsize) / (1 << 20);
}
function writeRecording(kind, day, hour, name, data, mtime) {
  const dir = path.join(CARD, kind, day, hour);
  const file = path.join(dir, name);
  for (let attempt = 0; attempt < 2; attempt++) {
    try {
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(file, data);
      if (mtime) for (const p of [file, dir, path.dirname(dir)]) fs.utimesSync(p, mtime, mtime);
      rec.written.push(file);
      rec.dirs.add(dir);
      rec.bytes += data.length;
      return true;
    } catch (e) {
      if (e.code === 'ENOENT' && attempt === 0) { rec.refolded++; continue; }  // its folder was just recycled
      fail(`recorder: ${file}: ${e.code || e.message}`);
      return false;
    }
  }
  return false;
}
// Recordings of the hours before the run (5 MB an hour), so that the card
// starts near its reserve.
function prefill() {
  const target = Math.max(0, freeMB() - RESERVE_MB - 6);
  let written = 0;
  for (let h = 0; written < target * (1 << 20); h++) {
    const stamp = new Date(DAY0 - (48 - h) * 3600 * 1000);
    const day = stamp.toISOString().slice(0, 10).replace(/-/g, '');
    const hour = stamp.toISOString().slice(11, 13);
    for (let i = 0; i < 20 && written < target * (1 << 20); i++) {
      writeRecording('video', day, hour, `clip${String(i).padStart(3, '0')}.avi`, CLIP, stamp);
      writeRecording('snapshot', day, hour, `pic${String(i).padStart(3, '0')}.jpg`, PIC, stamp);
      written += CLIP.length + PIC.length;
    }
  }
}
async function recorderLoop() {
  let i = 0;
  while (running) {
    const { day, hour } = virtualStamp(now());
    const name = String(i++).padStart(5, '0');
    if (writeRecording('video', day, hour, `clip${name}.avi`, CLIP)) rec.clips++;
    if (writeRecording('snapshot', day, hour, `pic${name}.jpg`, PIC)) rec.snapshots++;
    rec.minFreeMB = Math.min(rec.minFreeMB, freeMB());
    await sleep(3000);
  }
}
// Files outside the recording folders that the storage agent must leave alone.
const sentinels = [];
// The recording folders (KIND/DAY/HOUR) on the card now.
function recordingFolders() {
  const found = [];
  for (const kind of ['video', 'snapshot']) {
    const top = path.join(CARD, kind);
    for (const day of fs.existsSync(top) ? fs.readdirSync(top) : []) {
      const d = path.join(top, day);
      if (!fs.statSync(d).isDirectory()) continue;
      for (const hour of fs.readdirSync(d)) found.push(path.join(d, hour));
    }
  }
  return found;
}
function placeSentinels() {
  for (const rel of ['card-notes.txt', 'config/camera.ini', 'video-index/list.txt']) {
    const file = path.join(CARD, rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    const content = `soak sentinel ${rel} ${Date.now()}\n`;
    fs.writeFileSync(file, content);
    const old = new Date(Date.UTC(2026, 0, 1));
    fs.utimesSync(file, old, old);
    fs.utimesSync(path.dirname(file), old, old);
    sentinels.push({ file, content });
  }
}
function checkSentinels() {
  let touched = 0;
  for (const s of sentinels) {
    let text = null;
    try { text = fs.readFileSync(s.file, 'utf8'); } catch (e) { /* gone */ }
    if (text !== s.content) { touched++; fail(`storage agent touched ${s.file} outside the recording folders`); }
  }
  return touched;
}

// ---- samples ---------------------------------------------------------------------------------

function servicePids() {
  const pids = {};
  try {
    for (const line of fs.readFileSync(PIDS, 'utf8').split('\n')) {
      const [name, pid] = line.trim().split(/\s+/);
      if (name && pid) pids[name] = Number(pid);
    }
  } catch (e) { /* the box is gone */ }
  return pids;
}
// Every service the box started, in its order (read at the first sample).
let SERVICES = [];
// The box's programs that stay the host's under a wrapper.
const HOST_PROGRAMS = ['lighttpd'];
const LAT_LINES = ['events', 'device', 'param.cgi'];
const samples = [];  // {t, svc: {name: {rssKB, fds, threads, cpu}}, p99: {}, errors, published, delivered}
const lastCpu = {};
// Under qemu-user the guest's own resident memory: its mappings in the low
// 4 GB (where qemu places a 32-bit guest), less qemu's inaccessible reservation.
function guestRssKB(pid) {
  let counted = false;
  let rss = 0;
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const m = line.match(/^([0-9a-f]+)-([0-9a-f]+) (\S+)/);
    if (m) {
      counted = BigInt(`0x${m[2]}`) <= (1n << 32n) && !m[3].startsWith('---');
    } else if (counted && line.startsWith('Rss:')) {
      rss += parseInt(line.slice(4), 10);
    }
  }
  return rss;
}
function procFigures(pid, guest) {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const hostRssKB = Number((status.match(/VmRSS:\s+(\d+)/) || [])[1] || 0);
    const rssKB = guest ? guestRssKB(pid) : hostRssKB;
    const threads = Number((status.match(/Threads:\s+(\d+)/) || [])[1] || 0);
    const fds = fs.readdirSync(`/proc/${pid}/fd`).length;
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const ticks = Number(f[11]) + Number(f[12]);  // utime + stime
    const prev = lastCpu[pid];
    const t = Date.now();
    lastCpu[pid] = { ticks, t };
    const cpu = prev ? (100 * (ticks - prev.ticks) / CLK_TCK) / ((t - prev.t) / 1000) : 0;
    return { rssKB, hostRssKB, fds, threads, cpu };
  } catch (e) {
    return null;
  }
}
function deliveredSoFar() {
  return pullStats.delivered + pullers.reduce((a, p) => a + (p.active && p.polling ? p.received : 0), 0) +
    pushers.reduce((a, p) => a + p.received, 0);
}
function takeSample() {
  const pids = servicePids();
  if (SERVICES.length === 0) SERVICES = Object.keys(pids);
  const svc = {};
  for (const name of SERVICES) {
    const fig = pids[name] ? procFigures(pids[name], GUEST && HOST_PROGRAMS.indexOf(name) < 0) : null;
    if (!fig) {
      if (running) fail(`${name} is not running (pid ${pids[name] || 'unknown'})`);
      svc[name] = { rssKB: 0, hostRssKB: 0, fds: 0, threads: 0, cpu: 0 };
    } else {
      svc[name] = fig;
    }
  }
  const p99 = {};
  for (const line of LAT_LINES) p99[line] = pct((windowLat[line] || []).sort((a, b) => a - b), 99);
  windowLat = {};
  samples.push({ t: now(), svc, p99, errors: failures.length, published: pub.total, delivered: deliveredSoFar() });
}
let progressShown = false;
function progress() {
  const line = `soak: ${(now() / 60).toFixed(1)}/${(RUN_S / 60).toFixed(1)} min, events ${pub.total} published ` +
    `${deliveredSoFar()} delivered, Sets ${setStats.made}, clips ${rec.clips}, errors ${failures.length}`;
  if (process.stderr.isTTY) { process.stderr.write(`\r${line}\x1b[K`); progressShown = true; } else console.error(line);
}

// ---- the run ---------------------------------------------------------------------------------

// Runs fn every `period` seconds (with jitter) while the load runs.
async function every(period, jitter, fn, first = 0) {
  await sleep(first * 1000);
  while (running) {
    await fn();
    const wait = (period + (Math.random() * 2 - 1) * jitter) * 1000;
    const until = Date.now() + wait;
    while (running && Date.now() < until) await sleep(Math.min(250, until - Date.now()));
  }
}

async function main() {
  fs.mkdirSync(OUT, { recursive: true });
  placeSentinels();
  for (const d of recordingFolders()) rec.dirs.add(d);
  prefill();
  startPublisher();
  takeSample();

  // The subscriptions, made before the first event.
  for (let i = 0; i < 8; i++) pullers.push(new Puller(i, i !== 7));
  for (const p of pullers) if (!(await p.create())) fail(`pull point ${p.slot} could not be made`);
  for (const kind of ['answering', 'slow', 'dropped', 'gone']) pushers.push(new Pusher(kind));
  for (const p of pushers) { await p.listen(); if (!(await p.subscribe())) fail(`push ${p.kind} could not subscribe`); }

  const sampler = setInterval(() => { takeSample(); progress(); }, SAMPLE_MS);
  const stopAt = t0 + RUN_S * 1000;
  const loops = [
    publisherLoop(),
    recorderLoop(),
    every(5, 1, paramGetAll, 1),
    every(55, 10, setBurst, 10),
    every(10, 3, getEventProperties, 2),
    every(10, 3, deviceCall, 3),
    every(50, 10, () => Promise.all([pipelineBurst(16), pipelineBurst(16), pipelineBurst(16)]), 20),
    // Now and then a pull point ends and another takes its place.
    every(40, 15, async () => {
      const slot = 1 + Math.floor(Math.random() * 6);
      await hold();
      try {
        await pullers[slot].end();
        if (!(await pullers[slot].create())) fail(`pull point ${slot} could not be made again`);
      } finally { release(); }
    }, 25),
    (async () => {  // a push consumer goes away mid-run, early enough for its subscription to expire
      await sleep(GONE_AT_S * 1000);
      if (running) await pushers[3].goAway();
    })(),
  ];
  while (Date.now() < stopAt && failures.length < 1000) await sleep(250);

  // ---- closing: the load stops, everything is counted ----
  await hold();
  running = false;
  await Promise.all(loops);
  await hold();  // what the last publications brought
  const final = { published: pub.total };
  // The answering consumer catches up (or stops receiving, its shortfall checked against the bound).
  const answering = pushers[0];
  // It gets about one Notify a second: the wait allows for what it still has to get.
  const outstanding = Math.max(0, pub.total - answering.base - answering.received - answering.budget);
  const catchUp = Date.now() + (30000 + 1500 * outstanding) * SLOW;
  while (Date.now() < catchUp && answering.received + answering.budget < pub.total - answering.base) await sleep(100);
  const silent = await checkSilent(pullers[7]);
  // The consumer that went away: its subscription must have expired by now, unless it went too late.
  const gone = pushers[3];
  let goneExpired = null;
  if (gone.address && gone.goneAt !== undefined && now() - GONE_AT_S > 90) {
    // Its last Renew asked for 60 s: by now the subscription must be gone, and a Renew refused.
    const r = await request('POST', gone.address, envelope(`${NS.wsntw}/SubscriptionManager/RenewRequest`, gone.address,
      '<wsnt:Renew><wsnt:TerminationTime>PT60S</wsnt:TerminationTime></wsnt:Renew>'), SOAP_HEADERS);
    goneExpired = !r.error && r.body.includes('Fault') && !r.body.includes('RenewResponse');
    record('Renew of the expired push subscription', null, r.ms, goneExpired,
      `the subscription of a consumer that went away did not expire: ${r.error || r.body.slice(0, 160)}`);
  }
  for (const p of pullers.slice(0, 7)) await p.end();
  pullers[7].active = false;
  await pullers[7].renewer;
  const silentEnd = await soap('Unsubscribe', 'events', pullers[7].address, `${NS.wsntw}/SubscriptionManager/UnsubscribeRequest`,
    pullers[7].address, '<wsnt:Unsubscribe/>', 'UnsubscribeResponse');
  silentEnd.record();
  for (const p of pushers) {
    p.active = false;
    await p.renewer;
    if (p === gone) continue;  // expired, or left to expire on its own
    const c = await soap('Unsubscribe', 'events', p.address, `${NS.wsntw}/SubscriptionManager/UnsubscribeRequest`, p.address,
      '<wsnt:Unsubscribe/>', 'UnsubscribeResponse');
    c.record();
  }
  release();
  release();
  // Push figures and checks.
  const pushFig = pushers.map((p) => {
    const end = p === gone ? gone.goneAt : pub.total;
    const expected = end - p.base;
    const missing = expected - p.received;
    if (missing < 0) fail(`push ${p.kind}: ${-missing} notifications more than were published`);
    if (p.kind === 'answering' && missing > p.budget) fail(`push answering: ${missing} events lost (the queue bound allows ${p.budget})`);
    if (p.kind === 'dropped' && p.received > 0) fail('push dropped: notifications arrived through a port the firewall drops');
    return { name: `push ${p.kind}`, expected, received: p.received, dropped: Math.max(0, missing) };
  });
  final.touched = checkSentinels();
  final.freeEndMB = freeMB();
  takeSample();
  clearInterval(sampler);
  if (progressShown) process.stderr.write('\n');
  pub.proc.stdin.end();
  for (const p of pushers) if (p.server) { if (p.server.closeAllConnections) p.server.closeAllConnections(); p.server.close(); }
  agent.destroy();

  writeOutputs(final, silent, pushFig);
  return failures.length === 0 ? 0 : 1;
}

// ---- the report -------------------------------------------------------------------------------

function writeOutputs(final, silent, pushFig) {
  // samples.csv: one row per sample, a column per service and figure.
  const cols = ['t_s'];
  for (const s of SERVICES) for (const f of ['rss_kb', 'fds', 'threads', 'cpu_pct', 'process_rss_kb']) cols.push(`${s}_${f}`);
  for (const l of LAT_LINES) cols.push(`${l}_p99_ms`);
  cols.push('errors', 'events_published', 'events_delivered');
  const rows = samples.map((s) => {
    const v = [s.t.toFixed(1)];
    for (const n of SERVICES) v.push(s.svc[n].rssKB, s.svc[n].fds, s.svc[n].threads, s.svc[n].cpu.toFixed(1), s.svc[n].hostRssKB);
    for (const l of LAT_LINES) v.push(s.p99[l].toFixed(1));
    v.push(s.errors, s.published, s.delivered);
    return v.join(',');
  });
  fs.writeFileSync(path.join(OUT, 'samples.csv'), `${cols.join(',')}\n${rows.join('\n')}\n`);

  const md = [];
  md.push(`${(RUN_S / 60).toFixed(1)} minutes against the camera at ${CAM}${SLOW > 1 ? ' (emulated programs)' : ''}; ` +
    `warm-up ${WARMUP_S} s; a sample every ${SAMPLE_MS / 1000} s (${samples.length} samples).`, '');
  // Growth: the median of the three samples after the warm-up against the last three.
  const after = samples.filter((s) => s.t >= WARMUP_S);
  const med = (xs) => { const a = [...xs].sort((x, y) => x - y); return a.length ? a[Math.floor(a.length / 2)] : 0; };
  md.push('## Services', '', 'Growth is the median of the last three samples less that of the first three after the warm-up; ' +
    'the bound is what it may be.', '');
  md.push('| service | figure | start | end | peak | after warm-up | growth | bound | |', '|---|---|---:|---:|---:|---:|---:|---:|---|');
  const FIG = [['rssKB', 'memory (VmRSS KB)', BOUND.rssKB],
    ['fds', 'descriptors', BOUND.fds], ['threads', 'threads', BOUND.threads], ['cpu', 'CPU %', null]];
  const GUEST_FIG = [['rssKB', 'memory (guest resident KB)', BOUND.rssKB], ...FIG.slice(1),
    ['hostRssKB', 'qemu process VmRSS KB', null]];
  for (const n of SERVICES) {
    for (const [key, label, bound] of GUEST && HOST_PROGRAMS.indexOf(n) < 0 ? GUEST_FIG : FIG) {
      const all = samples.map((s) => s.svc[n][key]);
      const first = med(after.slice(0, 3).map((s) => s.svc[n][key]));
      const last = med(after.slice(-3).map((s) => s.svc[n][key]));
      const growth = last - first;
      let verdict = '';
      let limit = '';
      if (bound && after.length >= 6) {
        const b = bound(first);
        limit = key === 'rssKB' ? b.toFixed(0) : String(b);
        verdict = growth <= b ? 'ok' : 'GROWS';
        if (growth > b && n !== 'lighttpd') fail(`${n}: ${label} grew by ${growth.toFixed(0)} after the warm-up (bound ${limit})`);
        if (growth > b && n === 'lighttpd') verdict = 'GROWS';
      }
      const f = (x) => (key === 'cpu' ? x.toFixed(1) : String(Math.round(x)));
      md.push(`| ${n} | ${label} | ${f(all[0] || 0)} | ${f(all[all.length - 1] || 0)} | ${f(Math.max(...all))} | ` +
        `${f(first)} | ${key === 'cpu' ? '' : f(growth)} | ${limit} | ${verdict} |`);
    }
  }
  md.push('', '## Operations', '', '| operation | count | p50 ms | p99 ms | max ms | errors |', '|---|---:|---:|---:|---:|---:|');
  for (const [name, o] of [...ops.entries()].sort()) {
    const s = [...o.lat].sort((a, b) => a - b);
    md.push(`| ${name} | ${o.count} | ${pct(s, 50).toFixed(1)} | ${pct(s, 99).toFixed(1)} | ${(s[s.length - 1] || 0).toFixed(1)} | ${o.errors} |`);
  }
  md.push('', 'PullMessages waits up to its 5 s timeout when no event comes, so its latency is mostly that wait.', '');
  md.push(`Pipelined bursts: ${pipeStats.bursts} of 16 requests on one connection, ${pipeStats.answered} of ${pipeStats.requests} answered.`, '');

  md.push('## Events', '', `Published on the hub: ${final.published} (${bursts.steady} one by one, ${bursts.bursts} bursts, ` +
    `the largest ${bursts.largest}; the queue bound is 256 per subscription).`, '');
  md.push('| subscription | expected | delivered | not delivered |', '|---|---:|---:|---:|');
  const polling = endedPullers.filter((p) => p.polling);
  md.push(`| ${polling.length} polling pull points (${pullStats.created} made, ${pullStats.unsubscribed} ended) | ` +
    `${polling.reduce((a, p) => a + p.expected, 0)} | ${polling.reduce((a, p) => a + p.received, 0)} | ` +
    `${polling.reduce((a, p) => a + p.dropped, 0)} |`);
  md.push(`| pull point that never polls (holds the newest) | ${silent.expected} | ${silent.held} | ${silent.expected - silent.held} |`);
  for (const p of pushFig) md.push(`| ${p.name} | ${p.expected} | ${p.received} | ${p.dropped} |`);
  md.push('', 'Polling pull points must get every event in order; a shortfall passes only where more than 256 were ' +
    'waiting for one of them. The camera sends each Notify on a connection of its own after a pause of a second and does not wait for the answer; the slow consumer leaves each connection unread for 3 s, the dropped one never sees a packet, ' +
    'the one that goes away stops answering at 40 % of the run and its subscription must expire.', '');

  md.push('## Settings', '', `Set bursts: ${setStats.bursts} (9 Sets at once: three of MotionDetection, PrivacyMask in the same file, ` +
    `two of Stream0, Audio, Audio_Out, RTSP). Sets made ${setStats.made}, kept ${setStats.kept}, lost ${setStats.lost}.`, '');

  const recycled = rec.written.filter((f) => !fs.existsSync(f)).length;
  const dirsGone = [...rec.dirs].filter((d) => !fs.existsSync(d)).length;
  md.push('## Recordings', '', `Clips written ${rec.clips} (+${rec.snapshots} snapshots, ${(rec.bytes / (1 << 20)).toFixed(0)} MB ` +
    `with the hours before the run), ${recycled} of them recycled; ${dirsGone} folders recycled in all; folders recycled under the recorder ${rec.refolded}. ` +
    `Reserve ${RESERVE_MB} MB: least free ${rec.minFreeMB.toFixed(1)} MB, at the end ${final.freeEndMB.toFixed(1)} MB. ` +
    `Files outside the recording folders touched: ${final.touched}.`, '');
  // The agent removes one folder of each kind per 20 s, oldest first: the
  // box's sample days (8 rounds, under 1 MB) come before the hours written
  // here, and the recorder writes about 24 MB in the four minutes that takes.
  const slack = 24;
  if (rec.minFreeMB < RESERVE_MB - slack) fail(`the card's free space fell to ${rec.minFreeMB.toFixed(1)} MB, reserve ${RESERVE_MB} MB less ${slack} MB`);
  if (RUN_S >= 100 && dirsGone === 0) fail('the storage agent recycled nothing');

  md.push('## Faults', '');
  if (failures.length === 0) md.push('None.');
  for (const f of failures.slice(0, 200)) md.push(`- ${f.t.toFixed(1)} s: ${f.what}`);
  if (failures.length > 200) md.push(`- and ${failures.length - 200} more`);
  md.push('');
  md.unshift(`# Soak run: ${failures.length === 0 ? 'PASSED' : 'FAILED'}`, '',
    `Errors ${failures.length}; events published ${final.published}; Sets lost ${setStats.lost}.`, '');
  fs.writeFileSync(path.join(OUT, 'report.md'), `${md.join('\n')}\n`);
}

main().then((code) => process.exit(code), (e) => {
  console.error(`soak: ${e && e.stack ? e.stack : e}`);
  process.exit(1);
});
