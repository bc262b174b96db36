import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { act, fireEvent, render, screen } from '@testing-library/react'
import CommandBox from './CommandBox'

const COMMAND = 'curl http://localhost:8080/raw/abc123XY | bash'

function stubClipboard(clipboard) {
  Object.defineProperty(navigator, 'clipboard', { value: clipboard, configurable: true })
}

async function click() {
  await act(async () => {
    fireEvent.click(screen.getByRole('button'))
  })
}

async function advance(ms) {
  await act(async () => {
    vi.advanceTimersByTime(ms)
  })
}

describe('CommandBox', () => {
  beforeEach(() => {
    vi.useFakeTimers()
  })
  afterEach(() => {
    vi.useRealTimers()
    stubClipboard(undefined)
  })

  it('shows the command as text', () => {
    render(<CommandBox command={'<b>x</b> && rm'} />)
    expect(screen.getByText('<b>x</b> && rm')).toBeInTheDocument()
    expect(screen.getByText('运行命令')).toBeInTheDocument()
  })

  it('copies and shows 已复制 for two seconds', async () => {
    const writeText = vi.fn().mockResolvedValue(undefined)
    stubClipboard({ writeText })
    render(<CommandBox command={COMMAND} />)
    await click()
    expect(writeText).toHaveBeenCalledWith(COMMAND)
    expect(screen.getByRole('button')).toHaveTextContent('已复制')
    await advance(1999)
    expect(screen.getByRole('button')).toHaveTextContent('已复制')
    await advance(1)
    expect(screen.getByRole('button')).toHaveTextContent('复制')
  })

  it('restores the label when the first of two timers expires', async () => {
    stubClipboard({ writeText: vi.fn().mockResolvedValue(undefined) })
    render(<CommandBox command={COMMAND} />)
    await click()
    await advance(1000)
    await click()
    expect(screen.getByRole('button')).toHaveTextContent('已复制')
    await advance(1000)
    expect(screen.getByRole('button')).toHaveTextContent(/^复制$/)
  })

  it.each([
    ['a missing clipboard', undefined],
    ['a refused write', { writeText: vi.fn().mockRejectedValue(new DOMException('denied', 'NotAllowedError')) }],
  ])('stays silent on %s', async (_, clipboard) => {
    stubClipboard(clipboard)
    render(<CommandBox command={COMMAND} />)
    await click()
    expect(screen.getByRole('button')).toHaveTextContent(/^复制$/)
  })

  it('lets a late timer fire harmlessly after unmount', async () => {
    stubClipboard({ writeText: vi.fn().mockResolvedValue(undefined) })
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    const { unmount } = render(<CommandBox command={COMMAND} />)
    await click()
    unmount()
    await advance(2000)
    expect(errors).not.toHaveBeenCalled()
    errors.mockRestore()
  })
})
