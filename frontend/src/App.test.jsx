import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { render, screen } from '@testing-library/react'
import { BrowserRouter } from 'react-router-dom'
import App from './App'

function renderAt(path) {
  window.history.replaceState(null, '', path)
  return render(
    <BrowserRouter future={{ v7_startTransition: true, v7_relativeSplatPath: true }}>
      <App />
    </BrowserRouter>,
  )
}

const main = () => document.querySelector('main')

describe('routes', () => {
  let fetchMock
  beforeEach(() => {
    // Detail requests never answer, so the script page stays in its loading view.
    fetchMock = vi.fn(() => new Promise(() => {}))
    vi.stubGlobal('fetch', fetchMock)
  })
  afterEach(() => {
    vi.unstubAllGlobals()
  })

  it('always shows the header and footer', () => {
    renderAt('/nowhere')
    expect(screen.getByRole('link', { name: '⚡ Runbolt' })).toHaveAttribute('href', '/')
    expect(screen.getByText('脚本快速转运行链接')).toBeInTheDocument()
    expect(document.querySelector('footer')).toHaveTextContent('Runbolt')
  })

  it('shows the create page at /', () => {
    renderAt('/')
    expect(screen.getByText('粘贴脚本，生成运行链接')).toBeInTheDocument()
  })

  it.each(['/about', '/s', '/s/', '/s/abc123XY/edit', '/s/abc/delete/x', '/api'])(
    'leaves the main area empty at %s',
    (path) => {
      renderAt(path)
      expect(main()).toBeEmptyDOMElement()
      expect(fetchMock).not.toHaveBeenCalled()
    },
  )

  it.each([
    ['/s/abc123XY', 'abc123XY'],
    ['/s/abc123XY/', 'abc123XY'],
    ['/S/abc123XY', 'abc123XY'],
    ['/s/abc123XY?x=1#frag', 'abc123XY'],
    ['/s/a%20b', 'a b'],
    ['/s/%E2%9A%A1', '⚡'],
  ])('shows the script page at %s for id %j', (path, id) => {
    renderAt(path)
    expect(screen.getByText('加载中...')).toBeInTheDocument()
    expect(fetchMock).toHaveBeenCalledTimes(1)
    expect(fetchMock.mock.calls[0][0]).toBe('/api/scripts/' + id)
  })

  it.each([
    ['/s/abc123XY/delete', 'abc123XY'],
    ['/s/abc/DELETE', 'abc'],
    ['/S/abc/Delete/', 'abc'],
    ['/s/a%20b/delete', 'a b'],
    ['/s/%E0%A4%A/delete', '%E0%A4%A'],
  ])('shows the delete page at %s for id %j', (path, id) => {
    renderAt(path)
    expect(screen.getByRole('heading', { name: '删除脚本' })).toBeInTheDocument()
    expect(main().querySelector('p code')).toHaveTextContent(id, { normalizeWhitespace: false })
    expect(screen.getByRole('link', { name: '取消' })).toHaveAttribute('href', `/s/${id}`)
    expect(fetchMock).not.toHaveBeenCalled()
  })
})
