import { useState } from 'react'

const COPIED_FOR_MS = 2000

export default function CommandBox({ command }) {
  const [copied, setCopied] = useState(false)

  async function handleCopy() {
    try {
      await navigator.clipboard.writeText(command)
    } catch {
      // No clipboard (insecure context) or the write was refused: no feedback.
      return
    }
    setCopied(true)
    // Every copy starts its own timer; the first one to fire restores the label.
    setTimeout(() => setCopied(false), COPIED_FOR_MS)
  }

  return (
    <div className="bg-gray-900 border border-blue-500/30 rounded-lg overflow-hidden">
      <div className="px-4 py-2 bg-blue-500/10 border-b border-blue-500/20">
        <span className="text-xs font-medium text-blue-400">运行命令</span>
      </div>
      <div className="p-4 flex items-center gap-3">
        <code className="flex-1 min-w-0 text-sm font-mono text-green-400 break-all select-all">
          {command}
        </code>
        <button
          type="button"
          onClick={handleCopy}
          className="shrink-0 px-3 py-1.5 bg-blue-600 hover:bg-blue-700 rounded text-xs font-medium cursor-pointer transition-colors"
        >
          {copied ? '已复制' : '复制'}
        </button>
      </div>
    </div>
  )
}
