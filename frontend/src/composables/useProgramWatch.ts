// Keeps looking whether pellorand is there while the page runs in a browser, where a tab can
// outlive the program: the page learns of a stop within seconds and of its return at once.
import { onProgramContact, overHttp } from '@/api/backend'
import { useLocalApiStore } from '@/stores/localApi'
import { useProgramStore } from '@/stores/program'
import { usePolling } from './usePolling'

/** How often the page looks: a stop or a return shows within a few seconds. */
export const PROGRAM_CHECK_MS = 2000
/** A page that heard from pellorand this recently asks nothing more (the inspector polls anyway). */
export const PROGRAM_QUIET_MS = 5000

export function useProgramWatch(): void {
  const program = useProgramStore()
  onProgramContact(program.report)
  if (!overHttp()) return
  const localApi = useLocalApiStore()
  // The local API's state is the cheapest question, and worth renewing too.
  usePolling(async () => {
    if (program.running && Date.now() - program.lastContact < PROGRAM_QUIET_MS) return
    await localApi.refresh()
  }, PROGRAM_CHECK_MS)
}
