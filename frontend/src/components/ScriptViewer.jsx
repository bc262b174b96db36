// Label shown above the script; the raw download is named by the server.
export function fileLabel(runtime) {
  if (runtime === 'node') return 'script.js'
  if (runtime === 'python3') return 'script.py'
  return 'script.' + runtime
}

export default function ScriptViewer({ content, runtime }) {
  function handleCopy() {
    // Silent on purpose: this button never shows feedback.
    navigator.clipboard?.writeText(content).catch(() => {})
  }

  return (
    <div className="bg-gray-900 border border-gray-700 rounded-lg overflow-hidden">
      <div className="flex items-center justify-between px-4 py-2 bg-gray-800/50 border-b border-gray-700">
        <span className="text-xs text-gray-400 font-mono">{fileLabel(runtime)}</span>
        <button
          type="button"
          onClick={handleCopy}
          className="text-xs text-gray-500 hover:text-blue-400 cursor-pointer transition-colors"
        >
          复制内容
        </button>
      </div>
      <pre className="p-4 text-sm font-mono text-gray-200 leading-relaxed overflow-x-auto">
        {content}
      </pre>
    </div>
  )
}
