import { describe, expect, it } from 'vitest'
import { render, screen } from '@testing-library/react'
import ScriptViewer, { fileLabel } from './ScriptViewer'

describe('ScriptViewer', () => {
  it.each([
    ['bash', 'script.bash'],
    ['zsh', 'script.zsh'],
    ['sh', 'script.sh'],
    ['fish', 'script.fish'],
    ['python3', 'script.py'],
    ['node', 'script.js'],
    ['ruby', 'script.ruby'],
    ['php', 'script.php'],
  ])('labels %s as %s', (runtime, label) => {
    expect(fileLabel(runtime)).toBe(label)
  })

  it('shows the content verbatim as text, not markup', () => {
    const content = '<script>alert(1)</script>\n\tindented  twice'
    const { container } = render(<ScriptViewer content={content} runtime="node" />)
    expect(container.querySelector('pre').textContent).toBe(content)
    expect(container.querySelector('script')).toBeNull()
    expect(screen.getByText('script.js')).toBeInTheDocument()
  })
})
