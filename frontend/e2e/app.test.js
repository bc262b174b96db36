import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { launchBrowser, screenshots, startServer, waitFor } from './harness.js'

const SCRIPT = '#!/usr/bin/env python3\n# <b>not markup</b> & 😀\nprint("hello from runbolt")\n'

const CSP =
  "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; " +
  "form-action 'self'; frame-ancestors 'none'"

// Loads a path and fails on any page error or failed asset; every page is served under the
// browser policy, whose violations the browser reports (see launchBrowser).
async function open(page, baseURL, path) {
  const res = await page.goto(baseURL + path)
  assert.equal(res.status(), 200, `status of ${path}`)
  const headers = await res.allHeaders()
  assert.equal(headers['content-security-policy'], CSP, `policy of ${path}`)
  assert.equal(headers['referrer-policy'], 'no-referrer', `referrer policy of ${path}`)
}

const text = (page, selector) => page.locator(selector).innerText()

async function createViaApi(baseURL, content, runtime = 'bash') {
  const res = await fetch(`${baseURL}/api/scripts`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ content, runtime, expires_in: '1h' }),
  })
  assert.equal(res.status, 201)
  return res.json()
}

describe('Runbolt in a browser', () => {
  let server
  let browser
  let page
  const pageErrors = []

  before(async () => {
    server = await startServer()
    browser = await launchBrowser(server.baseURL)
    page = browser.page
    page.on('pageerror', (err) => pageErrors.push(err.message))
  })

  after(async () => {
    const violations = browser?.cspViolations ?? []
    await browser?.close()
    await server?.stop()
    assert.deepEqual(pageErrors, [])
    assert.deepEqual(violations, [])
  })

  test('create, copy, view and delete a script', async () => {
    const { baseURL } = server
    await open(page, baseURL, '/')
    assert.equal(await page.title(), 'Runbolt - 脚本快速转运行链接')
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN')
    await page.getByText('粘贴脚本，生成运行链接').waitFor()
    await screenshots(page, 'home')

    const submit = page.getByRole('button', { name: '生成运行链接' })
    assert.equal(await submit.isDisabled(), true)
    await page.getByRole('combobox').first().selectOption('python3')
    await page.getByRole('combobox').nth(1).selectOption('1h')
    await page.getByPlaceholder('在此粘贴你的脚本...').fill(SCRIPT)
    // The emoji is two UTF-16 units.
    await page.getByText(`${SCRIPT.length} / 16,384 字符`).waitFor()
    await submit.click()

    await page.getByText('运行链接已生成').waitFor()
    const command = await text(page, 'code.text-green-400')
    const match = command.match(/^curl (http:\/\/localhost:\d+\/raw\/([A-Za-z0-9]{8})) \| python3$/)
    assert.ok(match, `command: ${command}`)
    const [, rawURL, id] = match
    assert.equal(rawURL, `${baseURL}/raw/${id}`)
    const token = await text(page, 'code.select-all.bg-gray-900')
    assert.match(token, /^[A-Za-z0-9_-]{64}$/)
    const detailURL = `${baseURL}/s/${id}`
    assert.equal(await page.getByRole('link', { name: '查看详情' }).getAttribute('href'), detailURL)
    assert.equal(await page.getByRole('link', { name: detailURL }).getAttribute('target'), '_blank')
    await screenshots(page, 'result')

    // Copy button: label flips, clipboard holds the command, label comes back.
    const copy = page.getByRole('button', { name: '复制', exact: true })
    await copy.click()
    await page.getByRole('button', { name: '已复制' }).waitFor()
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), command)
    await copy.waitFor({ timeout: 10000 })

    // The command's URL serves exactly what was typed.
    assert.equal(await (await fetch(rawURL)).text(), SCRIPT)

    // Direct load of the detail page.
    await open(page, baseURL, `/s/${id}`)
    await page.getByRole('heading', { name: id }).waitFor()
    assert.equal(await text(page, 'pre'), SCRIPT)
    assert.equal(await page.getByText('script.py').count(), 1)
    assert.equal(await text(page, 'code.text-green-400'), `curl ${baseURL}/raw/${id} | python3`)
    await screenshots(page, 'script')

    // In-app link to the delete page; a wrong token first, then the right one padded with spaces.
    await page.getByRole('link', { name: '删除此脚本' }).click()
    await page.waitForURL(`${baseURL}/s/${id}/delete`)
    const input = page.getByPlaceholder('粘贴 admin_token')
    const confirm = page.getByRole('button', { name: '确认删除' })
    assert.equal(await confirm.isDisabled(), true)
    await screenshots(page, 'delete')
    await input.fill('not-the-token')
    await confirm.click()
    await page.getByText('delete failed').waitFor()
    assert.equal(await input.inputValue(), 'not-the-token')
    await screenshots(page, 'delete-failed')
    await input.fill(`  ${token}  `)
    await confirm.click()
    await page.getByText('脚本已删除').waitFor()

    // Gone: the detail page shows the not-found view.
    await open(page, baseURL, `/s/${id}`)
    await page.getByText('脚本不存在或已过期').waitFor()
    await page.getByText('script not found or expired').waitFor()
    await screenshots(page, 'not-found')
  })

  test('direct loads and reloads of client routes', async () => {
    const { baseURL } = server
    const { id } = await createViaApi(baseURL, 'echo direct\n', 'ruby')
    for (const path of [`/s/${id}`, `/s/${id}/`, `/S/${id}`]) {
      await open(page, baseURL, path)
      await page.getByRole('heading', { name: id }).waitFor()
      assert.equal(await page.getByText('script.ruby').count(), 1)
      await page.reload()
      await page.getByRole('heading', { name: id }).waitFor()
    }
    for (const path of [`/s/${id}/delete`, `/s/${id}/DELETE`]) {
      await open(page, baseURL, path)
      await page.getByRole('heading', { name: '删除脚本' }).waitFor()
      await page.reload()
      await page.getByRole('heading', { name: '删除脚本' }).waitFor()
      assert.equal(await text(page, 'main p code'), id)
    }
    for (const path of ['/about', '/s', `/s/${id}/edit`]) {
      await open(page, baseURL, path)
      await page.locator('footer').waitFor()
      assert.equal(await page.locator('main').innerHTML(), '', `main area at ${path}`)
    }
  })

  test('back and forward render pages without reloading the document', async () => {
    const { baseURL } = server
    const { id } = await createViaApi(baseURL, 'echo history\n')
    await open(page, baseURL, `/s/${id}`)
    await page.getByRole('heading', { name: id }).waitFor()
    await page.evaluate(() => {
      window.__runboltMarker = 'kept'
    })

    await page.getByRole('link', { name: '删除此脚本' }).click()
    await page.getByRole('heading', { name: '删除脚本' }).waitFor()
    await page.getByRole('link', { name: '取消' }).click()
    await page.getByRole('heading', { name: id }).waitFor()
    await page.getByRole('link', { name: '← 返回首页' }).click()
    await page.getByText('粘贴脚本，生成运行链接').waitFor()

    // The brand link on "/" neither adds a history entry nor resets the form.
    await page.getByPlaceholder('在此粘贴你的脚本...').fill('kept text')
    const length = await page.evaluate(() => history.length)
    await page.getByRole('link', { name: '⚡ Runbolt' }).click()
    assert.equal(await page.evaluate(() => history.length), length)
    assert.equal(await page.getByPlaceholder('在此粘贴你的脚本...').inputValue(), 'kept text')

    await page.goBack()
    await page.getByRole('heading', { name: id }).waitFor()
    await page.goBack()
    await page.getByRole('heading', { name: '删除脚本' }).waitFor()
    await page.goBack()
    await page.getByRole('heading', { name: id }).waitFor()
    await page.goForward()
    await page.getByRole('heading', { name: '删除脚本' }).waitFor()
    assert.equal(page.url(), `${baseURL}/s/${id}/delete`)
    assert.equal(await page.evaluate(() => window.__runboltMarker), 'kept')
  })
})

describe('rate limit in the create form', () => {
  let server
  let browser

  before(async () => {
    server = await startServer()
    browser = await launchBrowser(server.baseURL)
  })

  after(async () => {
    const violations = browser?.cspViolations ?? []
    await browser?.close()
    await server?.stop()
    assert.deepEqual(violations, [])
  })

  test('the eleventh create shows the refusal and keeps the typed text', async () => {
    const { page } = browser
    await open(page, server.baseURL, '/')
    // Ten creates from this browser, the same client as the form's.
    const statuses = await page.evaluate(async () => {
      const out = []
      for (let i = 0; i < 10; i++) {
        const res = await fetch('/api/scripts', {
          method: 'POST',
          body: JSON.stringify({ content: `echo ${i}`, runtime: 'sh', expires_in: '1h' }),
        })
        out.push(res.status)
      }
      return out
    })
    assert.deepEqual(statuses, Array(10).fill(201))

    const typed = '  echo "eleventh"\n'
    await page.getByPlaceholder('在此粘贴你的脚本...').fill(typed)
    await page.getByRole('button', { name: '生成运行链接' }).click()
    const box = page.locator('[role="alert"]')
    await box.waitFor()
    assert.equal(await box.innerText(), 'rate limit exceeded')
    assert.equal(await page.getByPlaceholder('在此粘贴你的脚本...').inputValue(), typed)
    assert.equal(await page.getByRole('button', { name: '生成运行链接' }).isEnabled(), true)
    await screenshots(page, 'home-error')
  })
})
