import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react'
import { MemoryRouter, Route, Routes, useNavigate } from 'react-router-dom'
import HomePage from './HomePage'
import ScriptPage from './ScriptPage'
import DeletePage from './DeletePage'

const RESULT = {
  admin_token: 'T'.repeat(64),
  command: 'curl https://example.com/raw/abc123XY | node',
  expires_at: '2025-01-02T07:04:05.123456789Z',
  id: 'abc123XY',
  runtime: 'node',
  url: 'https://example.com/raw/abc123XY',
}

const DETAIL = {
  content: 'console.log("<hi>")\n',
  content_length: 20,
  created_at: '2025-01-01T07:04:05Z',
  expired: false,
  expires_at: '2025-01-02T07:04:05Z',
  id: 'abc123XY',
  runtime: 'python3',
}

function json(status, body) {
  return new Response(JSON.stringify(body), { status })
}

function renderRoutes(path) {
  return render(
    <MemoryRouter initialEntries={[path]} future={{ v7_startTransition: true, v7_relativeSplatPath: true }}>
      <Routes>
        <Route path="/" element={<HomePage />} />
        <Route path="/s/:id" element={<ScriptPage />} />
        <Route path="/s/:id/delete" element={<DeletePage />} />
      </Routes>
    </MemoryRouter>,
  )
}

let fetchMock
beforeEach(() => {
  fetchMock = vi.fn()
  vi.stubGlobal('fetch', fetchMock)
})
afterEach(() => {
  vi.unstubAllGlobals()
})

describe('HomePage', () => {
  const textarea = () => screen.getByPlaceholderText('在此粘贴你的脚本...')
  const submit = () => screen.getByRole('button', { name: /生成/ })

  it('creates a script and shows the result, then resets to an empty form', async () => {
    let answer
    fetchMock.mockReturnValue(new Promise((r) => (answer = r)))
    renderRoutes('/')
    fireEvent.change(screen.getAllByRole('combobox')[0], { target: { value: 'node' } })
    fireEvent.change(textarea(), { target: { value: ' console.log(1) ' } })
    fireEvent.click(submit())
    expect(submit()).toHaveTextContent('生成中...')
    expect(submit()).toBeDisabled()
    expect(JSON.parse(fetchMock.mock.calls[0][1].body)).toEqual({
      content: ' console.log(1) ',
      runtime: 'node',
      expires_in: '24h',
    })

    await act(async () => answer(json(201, RESULT)))
    expect(screen.getByText('运行链接已生成')).toBeInTheDocument()
    expect(screen.getByText(RESULT.command)).toBeInTheDocument()
    expect(screen.getByText(RESULT.admin_token)).toBeInTheDocument()
    expect(screen.getByText('node')).toBeInTheDocument()
    expect(screen.queryByText(RESULT.url)).toBeNull()
    const expected = new Date('2025-01-02T07:04:05.123Z').toLocaleString('zh-CN')
    expect(screen.getByText(expected)).toBeInTheDocument()
    const detail = `${window.location.origin}/s/abc123XY`
    for (const link of [screen.getByText(detail), screen.getByRole('link', { name: '查看详情' })]) {
      expect(link).toHaveAttribute('href', detail)
      expect(link).toHaveAttribute('target', '_blank')
      expect(link.getAttribute('rel')).toContain('noreferrer')
    }

    fireEvent.click(screen.getByRole('button', { name: '创建另一个' }))
    expect(textarea()).toHaveValue('')
    expect(screen.getAllByRole('combobox').map((s) => s.value)).toEqual(['bash', '24h'])
  })

  it('keeps the typed text after a refusal and clears the error on the next submit', async () => {
    fetchMock.mockResolvedValueOnce(json(429, { error: 'rate limit exceeded' }))
    renderRoutes('/')
    fireEvent.change(textarea(), { target: { value: 'echo <b>hi</b>' } })
    fireEvent.click(submit())
    expect(await screen.findByRole('alert')).toHaveTextContent('rate limit exceeded')
    expect(textarea()).toHaveValue('echo <b>hi</b>')
    expect(submit()).toBeEnabled()

    fetchMock.mockReturnValueOnce(new Promise(() => {}))
    fireEvent.click(submit())
    expect(screen.queryByRole('alert')).toBeNull()
  })
})

describe('ScriptPage', () => {
  it('shows the detail with a command built from the page origin', async () => {
    fetchMock.mockResolvedValue(json(200, DETAIL))
    renderRoutes('/s/abc123XY')
    expect(screen.getByText('加载中...')).toBeInTheDocument()
    expect(await screen.findByRole('heading', { name: 'abc123XY' })).toBeInTheDocument()
    expect(screen.getByText('script.py')).toBeInTheDocument()
    expect(screen.getByText('python3')).toBeInTheDocument()
    expect(document.querySelector('pre').textContent).toBe(DETAIL.content)
    expect(
      screen.getByText(`curl ${window.location.origin}/raw/abc123XY | python3`),
    ).toBeInTheDocument()
    expect(
      screen.getByText(new Date(DETAIL.expires_at).toLocaleString('zh-CN') + ' 过期'),
    ).toBeInTheDocument()
    expect(screen.getByRole('link', { name: '删除此脚本' })).toHaveAttribute('href', '/s/abc123XY/delete')
    expect(screen.getByRole('link', { name: '← 返回首页' })).toHaveAttribute('href', '/')
  })

  it.each([
    ['a 404', () => Promise.resolve(json(404, { error: 'script not found or expired' })), 'script not found or expired'],
    ['no connection', () => Promise.reject(new TypeError('Failed to fetch')), 'Failed to fetch'],
  ])('shows the not-available view on %s', async (_, answer, message) => {
    fetchMock.mockImplementation(answer)
    renderRoutes('/s/nope')
    expect(await screen.findByText('脚本不存在或已过期')).toBeInTheDocument()
    expect(screen.getByText('😕')).toBeInTheDocument()
    expect(screen.getByText(message)).toBeInTheDocument()
    expect(screen.getByRole('link', { name: '创建新脚本' })).toHaveAttribute('href', '/')
  })

  it('reloads when the id changes and ignores the late answer for the old id', async () => {
    const answers = {}
    fetchMock.mockImplementation((url) => new Promise((r) => (answers[url] = r)))
    let navigate
    function Grab() {
      navigate = useNavigate()
      return null
    }
    render(
      <MemoryRouter initialEntries={['/s/first']} future={{ v7_startTransition: true, v7_relativeSplatPath: true }}>
        <Grab />
        <Routes>
          <Route path="/s/:id" element={<ScriptPage />} />
        </Routes>
      </MemoryRouter>,
    )
    await act(async () => navigate('/s/second'))
    await act(async () => answers['/api/scripts/second'](json(200, { ...DETAIL, id: 'second' })))
    expect(screen.getByRole('heading', { name: 'second' })).toBeInTheDocument()
    await act(async () => answers['/api/scripts/first'](json(200, { ...DETAIL, id: 'first' })))
    expect(screen.getByRole('heading', { name: 'second' })).toBeInTheDocument()
  })
})

describe('DeletePage', () => {
  const input = () => screen.getByPlaceholderText('粘贴 admin_token')
  const button = () => screen.getByRole('button')

  it('needs a non-blank token', () => {
    renderRoutes('/s/abc123XY/delete')
    expect(button()).toBeDisabled()
    fireEvent.change(input(), { target: { value: '   ' } })
    expect(button()).toBeDisabled()
    fireEvent.keyDown(input(), { key: 'Enter' })
    expect(fetchMock).not.toHaveBeenCalled()
  })

  it('shows "delete failed" and keeps the token, then deletes with the trimmed token', async () => {
    fetchMock.mockResolvedValueOnce(json(404, { error: 'script not found or invalid token' }))
    renderRoutes('/s/abc123XY/delete')
    fireEvent.change(input(), { target: { value: 'wrong' } })
    fireEvent.click(button())
    expect(await screen.findByText('delete failed')).toHaveClass('text-red-400')
    expect(input()).toHaveValue('wrong')
    expect(button()).toBeEnabled()

    let answer
    fetchMock.mockReturnValueOnce(new Promise((r) => (answer = r)))
    fireEvent.change(input(), { target: { value: '  right-token  ' } })
    fireEvent.click(button())
    expect(button()).toHaveTextContent('删除中...')
    expect(button()).toBeDisabled()
    expect(screen.queryByText('delete failed')).toBeNull()
    expect(fetchMock.mock.calls[1][0]).toBe('/api/scripts/abc123XY?token=right-token')

    await act(async () => answer(new Response(null, { status: 204 })))
    expect(screen.getByText('脚本已删除')).toBeInTheDocument()
    expect(screen.getByRole('link', { name: '创建新脚本' })).toHaveAttribute('href', '/')
  })
})
