import { useState } from 'react'
import { apiCreateScript } from '../api'
import ScriptForm from '../components/ScriptForm'
import CreateResultView from '../components/CreateResultView'

export default function HomePage() {
  const [result, setResult] = useState(null)
  const [loading, setLoading] = useState(false)
  const [error, setError] = useState(null)

  async function handleSubmit(content, runtime, expiry) {
    setLoading(true)
    setError(null)
    setResult(null)
    try {
      setResult(await apiCreateScript({ content, runtime, expires_in: expiry }))
    } catch (err) {
      setError(err instanceof Error ? err.message : '创建失败')
    } finally {
      setLoading(false)
    }
  }

  function handleReset() {
    setResult(null)
    setError(null)
  }

  if (result) {
    return <CreateResultView result={result} onReset={handleReset} />
  }

  return (
    <div>
      <div className="text-center mb-8">
        <h1 className="text-3xl font-bold mb-2">粘贴脚本，生成运行链接</h1>
        <p className="text-gray-400">
          选择运行环境，立即生成可分享的 <code className="text-blue-400">curl | bash</code> 命令
        </p>
      </div>
      <ScriptForm onSubmit={handleSubmit} loading={loading} />
      {error !== null && (
        <div
          role="alert"
          className="mt-4 p-3 bg-red-900/50 border border-red-700 rounded-lg text-sm text-red-300"
        >
          {error}
        </div>
      )}
    </div>
  )
}
