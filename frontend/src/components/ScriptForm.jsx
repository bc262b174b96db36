import { useState } from 'react'
import { EXPIRY_OPTIONS, MAX_CONTENT_LENGTH, RUNTIME_OPTIONS } from '../constants'

const FIELD =
  'bg-gray-800 border border-gray-700 rounded-lg text-sm focus:outline-none focus:border-blue-500'

// A caption over a drop-down list of { value, label } rows.
function Choice({ caption, options, value, onChange }) {
  return (
    <label>
      <span className="block text-xs text-gray-500 mb-1">{caption}</span>
      <select
        value={value}
        onChange={(e) => onChange(e.target.value)}
        className={`px-3 py-2 ${FIELD}`}
      >
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </label>
  )
}

export default function ScriptForm({ onSubmit, loading }) {
  const [content, setContent] = useState('')
  const [runtime, setRuntime] = useState('bash')
  const [expiry, setExpiry] = useState('24h')

  // UTF-16 code units, the same measure as the text area's own length.
  const length = content.length
  const overLimit = length > MAX_CONTENT_LENGTH
  const canSubmit = content.trim() !== '' && !overLimit && !loading

  function handleSubmit() {
    if (!canSubmit) return
    onSubmit(content, runtime, expiry)
  }

  return (
    <div className="flex flex-col gap-4">
      <div className="flex flex-wrap gap-4">
        <Choice caption="运行环境" options={RUNTIME_OPTIONS} value={runtime} onChange={setRuntime} />
        <Choice caption="过期时间" options={EXPIRY_OPTIONS} value={expiry} onChange={setExpiry} />
      </div>
      <textarea
        value={content}
        onChange={(e) => setContent(e.target.value)}
        rows={12}
        placeholder="在此粘贴你的脚本..."
        aria-label="脚本内容"
        className={`w-full px-4 py-3 font-mono resize-y ${FIELD}`}
      />
      <div className="flex items-center justify-between">
        <span className="text-xs text-gray-500">
          {length.toLocaleString()} / 16,384 字符
          {overLimit && <span className="ml-1 text-red-400">超出限制！</span>}
        </span>
        <button
          type="button"
          onClick={handleSubmit}
          disabled={!canSubmit}
          className="px-6 py-2.5 bg-blue-600 hover:bg-blue-700 disabled:bg-gray-700 disabled:text-gray-500 disabled:cursor-default cursor-pointer rounded-lg text-sm font-medium transition-colors"
        >
          {loading ? '生成中...' : '生成运行链接'}
        </button>
      </div>
    </div>
  )
}
