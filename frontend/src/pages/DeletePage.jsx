import { useState } from 'react'
import { Link, useParams } from 'react-router-dom'
import { apiDeleteScript } from '../api'

export default function DeletePage() {
  const { id } = useParams()
  const [token, setToken] = useState('')
  const [deleting, setDeleting] = useState(false)
  const [error, setError] = useState(null)
  const [done, setDone] = useState(false)

  const trimmed = token.trim()

  async function handleDelete() {
    if (trimmed === '') return
    setDeleting(true)
    setError(null)
    try {
      await apiDeleteScript(id, trimmed)
      setDone(true)
    } catch (err) {
      setError(err instanceof Error ? err.message : '删除失败')
    } finally {
      setDeleting(false)
    }
  }

  if (done) {
    return (
      <div className="flex flex-col items-center text-center py-20">
        <div className="text-6xl mb-4">🗑️</div>
        <h2 className="text-xl font-bold mb-2">脚本已删除</h2>
        <Link to="/" className="text-blue-400 hover:underline">
          创建新脚本
        </Link>
      </div>
    )
  }

  return (
    <div className="max-w-md mx-auto py-12">
      <h1 className="text-xl font-bold mb-4">删除脚本</h1>
      <p className="text-gray-400 text-sm mb-6">
        需要提供创建时返回的 admin_token 才能删除脚本 <code className="text-blue-400">{id}</code>
      </p>
      <input
        type="text"
        value={token}
        onChange={(e) => setToken(e.target.value)}
        placeholder="粘贴 admin_token"
        aria-label="admin_token"
        className="w-full px-4 py-2.5 mb-4 bg-gray-800 border border-gray-700 rounded-lg text-sm focus:outline-none focus:border-blue-500"
      />
      {error !== null && <p className="text-red-400 text-sm mb-4">{error}</p>}
      <div className="flex gap-3">
        <button
          type="button"
          onClick={handleDelete}
          disabled={deleting || trimmed === ''}
          className="flex-1 px-4 py-2 bg-red-600 hover:bg-red-700 disabled:bg-gray-700 disabled:text-gray-500 disabled:cursor-default cursor-pointer rounded-lg text-sm font-medium transition-colors"
        >
          {deleting ? '删除中...' : '确认删除'}
        </button>
        <Link
          to={`/s/${id}`}
          className="px-4 py-2 bg-gray-800 hover:bg-gray-700 rounded-lg text-sm transition-colors"
        >
          取消
        </Link>
      </div>
    </div>
  )
}
