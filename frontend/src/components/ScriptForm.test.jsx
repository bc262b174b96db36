import { describe, expect, it, vi } from 'vitest'
import { fireEvent, render, screen } from '@testing-library/react'
import ScriptForm from './ScriptForm'

function setup(props = {}) {
  const onSubmit = vi.fn()
  const utils = render(<ScriptForm onSubmit={onSubmit} loading={false} {...props} />)
  const textarea = screen.getByPlaceholderText('在此粘贴你的脚本...')
  const type = (value) => fireEvent.change(textarea, { target: { value } })
  return { ...utils, onSubmit, textarea, type }
}

const button = () => screen.getByRole('button')

describe('ScriptForm', () => {
  it('starts empty with bash and 24h selected and the button disabled', () => {
    setup()
    const [runtime, expiry] = screen.getAllByRole('combobox')
    expect(runtime).toHaveValue('bash')
    expect(expiry).toHaveValue('24h')
    expect(screen.getByText('0 / 16,384 字符')).toBeInTheDocument()
    expect(button()).toBeDisabled()
    expect(button()).toHaveTextContent('生成运行链接')
  })

  it('lists the runtime and expiry labels in order', () => {
    setup()
    const [runtime, expiry] = screen.getAllByRole('combobox')
    expect([...runtime.options].map((o) => `${o.value}=${o.text}`)).toEqual([
      'bash=Bash', 'zsh=Zsh', 'sh=Sh', 'fish=Fish',
      'python3=Python 3', 'node=Node.js', 'ruby=Ruby', 'php=PHP',
    ])
    expect([...expiry.options].map((o) => `${o.value}=${o.text}`)).toEqual([
      '1h=1 小时', '24h=24 小时', '7d=7 天', '30d=30 天',
    ])
  })

  it.each([
    ['spaces only', '   ', false],
    ['tabs and line breaks', '\t\n \r\n', false],
    ['no-break space and ideographic space', '\u00a0\u3000', false],
    ['one visible character', ' x ', true],
  ])('enablement for %s', (_, value, enabled) => {
    const { type } = setup()
    type(value)
    expect(button().disabled).toBe(!enabled)
    expect(screen.queryByText('超出限制！')).toBeNull()
  })

  it.each([
    ['16384 ASCII units', 'a'.repeat(16384), '16,384', true],
    ['16385 ASCII units', 'a'.repeat(16385), '16,385', false],
    ['8192 astral chars (16384 units)', '😀'.repeat(8192), '16,384', true],
    ['astral char pushing past the limit', 'a'.repeat(16383) + '😀', '16,385', false],
    ['one astral char', '😀', '2', true],
    ['a line break counts one', 'a\nb', '3', true],
  ])('counts UTF-16 units: %s', (_, value, shown, enabled) => {
    const { type } = setup()
    type(value)
    expect(screen.getByText(`${shown} / 16,384 字符`, { exact: false })).toBeInTheDocument()
    expect(button().disabled).toBe(!enabled)
    if (enabled) expect(screen.queryByText('超出限制！')).toBeNull()
    else expect(screen.getByText('超出限制！')).toHaveClass('text-red-400')
  })

  it('is disabled and relabelled while loading, with fields still editable', () => {
    const { type, textarea } = setup({ loading: true })
    type('echo hi')
    expect(button()).toBeDisabled()
    expect(button()).toHaveTextContent('生成中...')
    expect(textarea).not.toBeDisabled()
    screen.getAllByRole('combobox').forEach((s) => expect(s).not.toBeDisabled())
  })

  it('submits the content as typed with the chosen runtime and expiry', () => {
    const { type, onSubmit } = setup()
    const [runtime, expiry] = screen.getAllByRole('combobox')
    fireEvent.change(runtime, { target: { value: 'python3' } })
    fireEvent.change(expiry, { target: { value: '30d' } })
    type('  print(1)\n')
    fireEvent.click(button())
    expect(onSubmit).toHaveBeenCalledTimes(1)
    expect(onSubmit).toHaveBeenCalledWith('  print(1)\n', 'python3', '30d')
  })
})
