import CommandBox from './CommandBox'
import { formatInstant } from '../format'

function Row({ caption, children }) {
  return (
    <div className="flex items-center justify-between text-sm">
      <span className="text-gray-400">{caption}</span>
      {children}
    </div>
  )
}

export default function CreateResultView({ result, onReset }) {
  const detailUrl = `${window.location.origin}/s/${result.id}`

  return (
    <div className="flex flex-col gap-6">
      <div className="text-center">
        <div className="text-4xl mb-2">✅</div>
        <h2 className="text-xl font-bold">运行链接已生成</h2>
      </div>

      <CommandBox command={result.command} />

      <div className="bg-gray-800/50 border border-gray-700 rounded-lg p-4 flex flex-col gap-3">
        <Row caption="脚本 ID">
          <span className="font-mono text-blue-400">{result.id}</span>
        </Row>
        <Row caption="运行环境">
          <span>{result.runtime}</span>
        </Row>
        <Row caption="过期时间">
          <span>{formatInstant(result.expires_at)}</span>
        </Row>
        <Row caption="详情页">
          <a
            href={detailUrl}
            target="_blank"
            rel="noopener noreferrer"
            className="text-xs font-mono text-blue-400 hover:underline"
          >
            {detailUrl}
          </a>
        </Row>
        <div className="border-t border-gray-700 pt-2">
          <span className="block text-xs text-gray-500 mb-1">管理令牌（请妥善保存，仅此一次）</span>
          <code className="block text-xs font-mono bg-gray-900 px-3 py-2 rounded break-all select-all">
            {result.admin_token}
          </code>
        </div>
      </div>

      <div className="flex justify-center gap-3">
        <button
          type="button"
          onClick={onReset}
          className="px-4 py-2 bg-gray-800 hover:bg-gray-700 rounded-lg text-sm cursor-pointer transition-colors"
        >
          创建另一个
        </button>
        <a
          href={detailUrl}
          target="_blank"
          rel="noopener noreferrer"
          className="px-4 py-2 bg-blue-600 hover:bg-blue-700 rounded-lg text-sm transition-colors"
        >
          查看详情
        </a>
      </div>
    </div>
  )
}
