// Shared set-up for the browser tests: the real server executable and a
// headless Chromium driven through playwright-core.
import { spawn } from 'node:child_process'
import { once } from 'node:events'
import { mkdirSync, mkdtempSync, rmSync, existsSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { setTimeout as sleep } from 'node:timers/promises'
import { chromium } from 'playwright-core'

const here = dirname(fileURLToPath(import.meta.url))
const frontendDir = resolve(here, '..')
export const SCREENSHOT_DIR = join(here, 'screenshots')

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
]

async function freePort() {
  const probe = createServer()
  probe.listen(0)
  await once(probe, 'listening')
  const { port } = probe.address()
  probe.close()
  await once(probe, 'close')
  return port
}

// Starts the server executable on a free port with a database in a fresh
// temporary directory and waits until /health answers.
export async function startServer() {
  const bin = resolve(frontendDir, process.env.RUNBOLT_BIN ?? '../build/backend/runbolt')
  if (!existsSync(bin)) {
    throw new Error(`server executable not found: ${bin} (build it first or set RUNBOLT_BIN)`)
  }
  const port = await freePort()
  const dataDir = mkdtempSync(join(tmpdir(), 'runbolt-e2e-'))
  const child = spawn(bin, [], {
    env: { ...process.env, PORT: String(port), DB_PATH: join(dataDir, 'runbolt.db') },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  let output = ''
  child.stdout.on('data', (d) => (output += d))
  child.stderr.on('data', (d) => (output += d))
  const exited = once(child, 'exit')

  const baseURL = `http://localhost:${port}`
  for (let attempt = 0; ; attempt++) {
    if (child.exitCode !== null) {
      throw new Error(`server exited with status ${child.exitCode}:\n${output}`)
    }
    try {
      const res = await fetch(`${baseURL}/health`)
      if (res.ok) break
    } catch {
      // not listening yet
    }
    if (attempt > 300) {
      child.kill('SIGKILL')
      throw new Error(`server did not answer /health:\n${output}`)
    }
    await sleep(50)
  }

  return {
    baseURL,
    port,
    output: () => output,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM')
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000)
        await exited
        clearTimeout(timer)
      }
      rmSync(dataDir, { recursive: true, force: true })
    },
  }
}

// Launches Chromium with a fresh profile and clipboard access for the server's origin.
// Content-Security-Policy violations of any page (the event a page sees, and the console
// message Chromium prints) are collected in cspViolations; the tests expect none.
export async function launchBrowser(baseURL) {
  const profileDir = mkdtempSync(join(tmpdir(), 'runbolt-chromium-'))
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1280, height: 800 },
    locale: 'en-US',
  })
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: baseURL })
  context.setDefaultTimeout(15000)
  const cspViolations = []
  await context.exposeBinding('__runboltCSPViolation', (_source, v) => cspViolations.push(v))
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__runboltCSPViolation(
        `${e.effectiveDirective} blocked ${e.blockedURI || 'inline'} at ${e.documentURI}`,
      )
    })
  })
  const watch = (page) =>
    page.on('console', (msg) => {
      if (/Content Security Policy/i.test(msg.text())) cspViolations.push(msg.text())
    })
  context.on('page', watch)
  const page = context.pages()[0] ?? (await context.newPage())
  watch(page)
  return {
    context,
    page,
    cspViolations,
    async close() {
      await context.close()
      rmSync(profileDir, { recursive: true, force: true })
    },
  }
}

const SIZES = [
  { width: 1280, height: 800 },
  { width: 390, height: 844 },
]

// Saves full-page screenshots of the current page at the desktop and phone sizes.
export async function screenshots(page, name) {
  mkdirSync(SCREENSHOT_DIR, { recursive: true })
  for (const size of SIZES) {
    await page.setViewportSize(size)
    await page.screenshot({
      path: join(SCREENSHOT_DIR, `${name}-${size.width}x${size.height}.png`),
      fullPage: true,
    })
  }
  await page.setViewportSize(SIZES[0])
}

// Polls until fn returns a truthy value; fails after the timeout with the last value.
export async function waitFor(fn, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs
  let last
  while (Date.now() < deadline) {
    last = await fn()
    if (last) return last
    await sleep(50)
  }
  throw new Error(`timed out waiting for ${what} (last value: ${JSON.stringify(last)})`)
}
