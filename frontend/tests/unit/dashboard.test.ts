import { describe, expect, it } from 'vitest'
import { buildTrendOption, dailyFigures, pointSpending, refreshWaitSeconds, shouldRefresh, tooltipHtml, trendDays } from '@/views/home/dashboard'

describe('refresh limit', () => {
  it('first refresh always runs', () => {
    expect(shouldRefresh(0, 123)).toBe(true)
  })
  it('a refresh within 60 s of the last does nothing; at 60 s it runs', () => {
    expect(shouldRefresh(1_000_000, 1_000_000 + 59_999)).toBe(false)
    expect(shouldRefresh(1_000_000, 1_000_000 + 60_000)).toBe(true)
  })
  it('the wait a refused press is told, in whole seconds rounded up', () => {
    expect([0, 1, 17_500, 59_999, 60_000].map((d) => refreshWaitSeconds(1_000_000, 1_000_000 + d))).toEqual([60, 60, 43, 1, 0])
    expect(refreshWaitSeconds(0, 5)).toBe(0)
  })
})

describe('trend days', () => {
  it('period as number, 7 for 0 or not a number', () => {
    expect(trendDays('7')).toBe(7)
    expect(trendDays('30')).toBe(30)
    expect(trendDays('0')).toBe(7)
    expect(trendDays('abc')).toBe(7)
    expect(trendDays('')).toBe(7)
  })
})

describe('daily figures', () => {
  it('converts costs, keeps counts', () => {
    expect(dailyFigures({ request_count: 42, total_tokens: 1234567, total_cost: 12345, history_cost: 98765432 })).toEqual({
      requestCount: 42,
      totalTokens: 1234567,
      totalCost: 0.12345,
      historyCost: 98.765432,
    })
  })
})

describe('trend chart', () => {
  const trend = [
    { date: '2024-01-01', total_cost: 12345, request_count: 3 },
    { date: '<i>x</i>', total_cost: 5 },
    { date: '2024-01-03' },
  ]
  it('plots spending /100 rounded to two decimals and requests, missing as 0', () => {
    const o = buildTrendOption(trend) as any
    expect(o.series[0].data).toEqual([123.45, 0.05, 0])
    expect(o.series[1].data).toEqual([3, 0, 0])
    expect(o.series[0].name).toBe('消费金额')
    expect(o.series[1].name).toBe('请求次数')
    expect(o.series[0].smooth && o.series[1].smooth).toBe(true)
    expect(o.series[0].areaStyle.opacity).toBe(0.1)
    expect(o.series[1].yAxisIndex).toBe(1)
    expect(o.xAxis).toMatchObject({ type: 'category', boundaryGap: false, data: ['2024-01-01', '<i>x</i>', '2024-01-03'] })
    expect(o.yAxis.map((a: any) => a.name)).toEqual(['金额(元)', '次数'])
    expect(o.legend.data).toEqual(['消费金额', '请求次数'])
    expect(o.grid).toEqual({ left: '3%', right: '4%', bottom: '3%', containLabel: true })
    expect(o.tooltip.trigger).toBe('axis')
  })
  it('tooltip: bold escaped date, spending to two decimals, requests', () => {
    expect(pointSpending(trend[0])).toBeCloseTo(123.45)
    expect(tooltipHtml(trend[0])).toBe('<b>2024-01-01</b><br/>消费金额：¥123.45<br/>请求次数：3 次')
    expect(tooltipHtml(trend[1])).toBe('<b>&lt;i&gt;x&lt;/i&gt;</b><br/>消费金额：¥0.05<br/>请求次数：0 次')
    const o = buildTrendOption(trend) as any
    expect(o.tooltip.formatter([{ dataIndex: 2 }])).toBe('<b>2024-01-03</b><br/>消费金额：¥0.00<br/>请求次数：0 次')
  })
})
