// The runner page's logic under node with a fake runtime: the report record, its limits, the
// figures, input files, the network guard and the start-up.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const logic = await import(process.env.RUNNER_LOGIC);
const { makeRun, startPage, guardFetch, reportAddress, REPORT_BASE, UNENCODABLE } = logic;

function fakeRuntime(body) {
  const files = new Map();
  const dirs = new Set();
  const runtime = {
    files,
    plotting: false,
    figures: [],
    globalsMade: [],
    FS: {
      mkdir(path) {
        if (dirs.has(path)) throw new Error('exists');
        dirs.add(path);
      },
      writeFile(path, bytes) {
        if (!dirs.has('/data')) throw new Error('no folder');
        files.set(path, bytes);
      },
      unlink(path) {
        files.delete(path);
      },
    },
    setStdout({ batched }) {
      runtime.out = batched;
    },
    setStderr({ batched }) {
      runtime.err = batched;
    },
    async loadPackagesFromImports() {},
    toPy() {
      const made = { destroyed: false, destroy() { made.destroyed = true; } };
      runtime.globalsMade.push(made);
      return made;
    },
    async runPythonAsync(code) {
      return body(runtime, code);
    },
    runPython(code) {
      if (code.includes("'matplotlib.pyplot' in sys.modules")) return runtime.plotting;
      if (code.includes('get_fignums')) return { toJs: () => runtime.figures, destroy() {} };
      return undefined;
    },
  };
  return runtime;
}

async function runJob(body, job = {}, setup = () => {}) {
  const runtime = fakeRuntime(body);
  setup(runtime);
  let record = null;
  let clock = 100;
  const run = makeRun({ pyodide: runtime, report: (r) => { record = r; }, now: () => (clock += 7) });
  await run({ token: 'T', code: 'x', ...job });
  return { record, runtime };
}

function decodeReport(address) {
  assert.ok(address.startsWith(REPORT_BASE));
  return JSON.parse(decodeURIComponent(address.slice(REPORT_BASE.length)));
}

test('a job reports its value and output in order', async () => {
  const { record, runtime } = await runJob((rt) => {
    rt.out('hello');
    rt.err('careful');
    return 42;
  });
  assert.deepEqual(Object.keys(record), ['token', 'result', 'stdout', 'stderr', 'ms']);
  assert.deepEqual(record, { token: 'T', result: '42', stdout: 'hello\n', stderr: 'careful\n', ms: 7 });
  assert.ok(runtime.globalsMade.every((g) => g.destroyed));
});

test('no value, long output, long errors', async () => {
  const none = await runJob(() => undefined);
  assert.equal('result' in none.record, false);
  const nul = await runJob(() => null);
  assert.equal('result' in nul.record, false);

  const chatty = await runJob((rt) => {
    for (let i = 0; i < 3000; i++) rt.out('0123456789');
  });
  assert.ok(chatty.record.stdout.endsWith('\n... (cut)'));
  assert.equal(chatty.record.stdout.length, 20000 + '\n... (cut)'.length);

  const long = await runJob(() => 'r'.repeat(5000));
  assert.equal(long.record.result, 'r'.repeat(4000));

  const failing = await runJob(() => {
    throw new Error('a'.repeat(2000) + 'b'.repeat(3000));
  });
  assert.equal(failing.record.error, '...' + 'b'.repeat(3000));
  assert.equal('result' in failing.record, false);
});

test('figures: too large ones take no place, at most four kept', async () => {
  const small = (n) => String(n).repeat(10);
  const { record } = await runJob(() => undefined, {}, (rt) => {
    rt.plotting = true;
    rt.figures = [small(1), small(2), 'x'.repeat(300001), small(3), small(4), small(5)];
  });
  assert.deepEqual(record.figures, [small(1), small(2), small(3), small(4)]);
  assert.equal(record.figures_dropped, 2);
  assert.deepEqual(Object.keys(record), ['token', 'figures', 'figures_dropped', 'stdout', 'stderr', 'ms']);
  const plain = await runJob(() => undefined);
  assert.equal('figures' in plain.record, false);
  assert.equal('figures_dropped' in plain.record, false);
});

test('input files are there while the job runs and gone after', async () => {
  let seen = null;
  const data = Buffer.from([0, 1, 254, 255]).toString('base64');
  const { runtime } = await runJob((rt) => {
    seen = rt.files.get('/data/in put:1.bin');
  }, { files: [{ name: 'in put:1.bin', data }] });
  assert.deepEqual(Array.from(seen), [0, 1, 254, 255]);
  assert.equal(runtime.files.size, 0);
  // Without files the folder is made all the same; a second job finds it there.
  let ran = 0;
  const rt = fakeRuntime(() => { ran++; });
  const run = makeRun({ pyodide: rt, report: () => {}, now: () => 0 });
  await run({ token: 'a', code: '' });
  await run({ token: 'b', code: '', files: 'not an array' });
  assert.equal(ran, 2);
});

test('a record that cannot be encoded falls back to its token and the reason', async () => {
  const { record } = await runJob((rt) => rt.out('bad \ud800 text'));
  assert.deepEqual(decodeReport(reportAddress(record)), { token: 'T', error: UNENCODABLE });
  assert.deepEqual(decodeReport(reportAddress({ ready: true })), { ready: true });
});

test('the network guard refuses everything outside the base folder at once', async () => {
  const base = 'pyodide://localhost/';
  const asked = [];
  const guarded = guardFetch(async (r) => { asked.push(String(r)); return 'ok'; }, base);
  assert.equal(await guarded('pyodide.mjs'), 'ok');
  assert.equal(await guarded('pyodide://localhost/python_stdlib.zip'), 'ok');
  await assert.rejects(guarded('https://example.com/data.csv'),
    { name: 'TypeError', message: 'calculations in Orvu have no network access (https://example.com)' });
  await assert.rejects(guarded('http://['),
    { message: 'calculations in Orvu have no network access (that address)' });
  assert.deepEqual(asked, ['pyodide.mjs', 'pyodide://localhost/python_stdlib.zip']);
});

test('start-up reports ready, or the failure cut to 500 characters', async () => {
  const reports = [];
  let defined = null;
  let options = null;
  const ran = [];
  await startPage({
    base: 'pyodide://localhost/',
    importRuntime: async () => ({
      loadPyodide: async (o) => {
        options = o;
        return {
          runPython: (code) => ran.push(code),
          loadPackage: async () => { throw new Error('no wheel'); },
        };
      },
    }),
    report: (r) => reports.push(r),
    now: () => 0,
    define: (run) => { defined = run; },
  });
  assert.equal(options.indexURL, 'pyodide://localhost/');
  assert.ok(ran[0].includes("MPLBACKEND"));
  assert.equal(typeof defined, 'function');
  assert.deepEqual(reports, [{ ready: true }]);

  const failed = [];
  let failedDefine = false;
  await startPage({
    base: 'pyodide://localhost/',
    importRuntime: async () => { throw new Error('y'.repeat(600)); },
    report: (r) => failed.push(r),
    now: () => 0,
    define: () => { failedDefine = true; },
  });
  assert.deepEqual(failed, [{ fatal: 'y'.repeat(500) }]);
  assert.equal(failedDefine, false);
});
