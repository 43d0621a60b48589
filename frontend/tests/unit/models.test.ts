import { describe, expect, it } from 'vitest'
import { filterMarket, marketModelFromRow, modelFromEntry } from '@/views/model/models'
import type { MarketModel } from '@/api/types'

const entry = (id: string, name: string, input_price: number): MarketModel => ({
  id,
  name,
  provider: 'p',
  address: 'wss://x',
  input_price,
  output_price: 0,
  cache_price: 0,
  latency: 0,
  health_score: 0,
  last_updated: 0,
  subscribed: false,
})

describe('market entries', () => {
  it('are built from market rows with latency and health score 0', () => {
    const row = {
      info_model_id: 'm1',
      provider_provider_id: 'prov',
      info_name: 'GPT-X',
      info_address: 'wss://gw',
      info_input_price: 1250,
      info_output_price: 2500,
      info_cache_price: 100,
      info_last_update: 0,
    }
    expect(marketModelFromRow(row, [])).toEqual({
      id: 'm1',
      provider: 'prov',
      name: 'GPT-X',
      address: 'wss://gw',
      input_price: 1250,
      output_price: 2500,
      cache_price: 100,
      latency: 0,
      health_score: 0,
      last_updated: 0,
      subscribed: false,
    })
    expect(marketModelFromRow(row, [modelFromEntry(entry('m1', 'x', 1))]).subscribed).toBe(true)
  })
  it('modelFromEntry drops the subscribed mark', () => {
    expect(modelFromEntry({ ...entry('a', 'b', 1), subscribed: true })).not.toHaveProperty('subscribed')
  })
})

describe('filterMarket', () => {
  const list = [entry('1', 'Qwen-Max', 300), entry('2', 'deepseek-chat', 100), entry('3', 'GLM-4', 300), entry('4', 'qwen-turbo', 50)]
  it('search: trimmed, any case, anywhere in the name', () => {
    expect(filterMarket(list, '  QWEN ', '').map((e) => e.id)).toEqual(['1', '4'])
    expect(filterMarket(list, 'chat', '').map((e) => e.id)).toEqual(['2'])
    expect(filterMarket(list, '   ', '').map((e) => e.id)).toEqual(['1', '2', '3', '4'])
  })
  it('sorts by input price, stable for equal entries', () => {
    expect(filterMarket(list, '', 'price-asc').map((e) => e.id)).toEqual(['4', '2', '1', '3'])
    expect(filterMarket(list, '', 'price-desc').map((e) => e.id)).toEqual(['1', '3', '2', '4'])
  })
  it('latency and rating sorts keep the service order (all 0)', () => {
    expect(filterMarket(list, '', 'latency-asc').map((e) => e.id)).toEqual(['1', '2', '3', '4'])
    expect(filterMarket(list, '', 'rating-desc').map((e) => e.id)).toEqual(['1', '2', '3', '4'])
  })
  it('does not change the input list', () => {
    const copy = list.slice()
    filterMarket(list, '', 'price-asc')
    expect(list).toEqual(copy)
  })
})
