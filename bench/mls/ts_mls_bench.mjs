// The operations of orvalin_bench_mls, timed in ts-mls with suite 1, for comparison.
// Each operation starts from bytes and ends in bytes as our engine's calls do: key
// packages, commits, Welcomes and messages are decoded and encoded inside the timing.
// ts-mls states are immutable, so an operation that moves a group to its next epoch
// simply starts every iteration from the same state.
//
// Usage: node ts_mls_bench.mjs [--json] [--min-time=SECONDS] [--filter=REGEX]
// Prints mean wall-clock nanoseconds per operation, named as in orvalin_bench_mls.

import "../../core/orvalin-mls/tests/interop/webcrypto.mjs"
import {
  createApplicationMessage,
  createCommit,
  createGroup,
  decodeMlsMessage,
  defaultCapabilities,
  defaultLifetime,
  emptyPskIndex,
  encodeMlsMessage,
  generateKeyPackageWithKey,
  getCiphersuiteFromName,
  getCiphersuiteImpl,
  joinGroup,
  processPrivateMessage,
} from "../../core/orvalin-mls/tests/interop/node_modules/ts-mls/dist/src/index.js"
import { readFileSync } from "node:fs"

// The interop test's install is the one pinned; a different one would not compare like with like.
const tsMlsVersion = JSON.parse(
  readFileSync(
    new URL("../../core/orvalin-mls/tests/interop/node_modules/ts-mls/package.json", import.meta.url),
  ),
).version
if (tsMlsVersion !== "1.6.4") throw new Error(`expected ts-mls 1.6.4, found ${tsMlsVersion}`)

const args = process.argv.slice(2)
const json = args.includes("--json")
const minTime = Number(args.find((a) => a.startsWith("--min-time="))?.split("=")[1] ?? 0.5)
const filter = new RegExp(args.find((a) => a.startsWith("--filter="))?.split("=")[1] ?? ".")

const impl = await getCiphersuiteImpl(
  getCiphersuiteFromName("MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519"),
)

const groupId = new Uint8Array(32).fill(1)
const wrapKeyPackage = (kp) =>
  encodeMlsMessage({ keyPackage: kp, wireformat: "mls_key_package", version: "mls10" })
const wrapWelcome = (w) => encodeMlsMessage({ welcome: w, wireformat: "mls_welcome", version: "mls10" })
const decode = (bytes, wireformat) => {
  const [message] = decodeMlsMessage(bytes, 0)
  if (message.wireformat !== wireformat) throw new Error(`expected ${wireformat}`)
  return message
}

// An account: one signature key, as our engine keeps one per identity.
class Member {
  static async create(n) {
    const m = new Member()
    m.credential = { credentialType: "basic", identity: identity(n) }
    m.signatureKeys = await impl.signature.keygen()
    return m
  }
  keyPackage() {
    return generateKeyPackageWithKey(
      this.credential,
      defaultCapabilities(),
      defaultLifetime,
      [],
      this.signatureKeys,
      impl,
    )
  }
}

function identity(n) {
  const id = new Uint8Array(32)
  id[0] = n >> 8
  id[1] = n & 0xff
  return id
}

// What add_member does: the key package from bytes, then commit and Welcome to bytes.
async function addMember(state, keyPackageBytes) {
  const { keyPackage } = decode(keyPackageBytes, "mls_key_package")
  const result = await createCommit(
    { state, cipherSuite: impl },
    { extraProposals: [{ proposalType: "add", add: { keyPackage } }], ratchetTreeExtension: true },
  )
  return {
    newState: result.newState,
    commit: encodeMlsMessage(result.commit),
    welcome: wrapWelcome(result.welcome),
  }
}

async function joinFromWelcome(welcomeBytes, kp) {
  const { welcome } = decode(welcomeBytes, "mls_welcome")
  return joinGroup(welcome, kp.publicPackage, kp.privatePackage, emptyPskIndex, impl)
}

// A group of `size` that its creator grew one by one. Only the creator and the last
// joiner are kept: nobody else commits, so they are in step without the others.
async function buildGroup(size) {
  const creator = await Member.create(1)
  const ckp = await creator.keyPackage()
  let state = await createGroup(groupId, ckp.publicPackage, ckp.privatePackage, [], impl)
  let last = state
  for (let i = 1; i < size; ++i) {
    const joiner = await Member.create(i + 1)
    const kp = await joiner.keyPackage()
    const added = await addMember(state, wrapKeyPackage(kp.publicPackage))
    state = added.newState
    if (i === size - 1) last = await joinFromWelcome(added.welcome, kp)
  }
  return { creator: state, last }
}

// Mean wall-clock time of `run`, after a warm-up; `prepare` is outside the timing.
async function measure(name, prepare, run) {
  if (!filter.test(name)) return
  const once = async () => {
    const input = await prepare()
    const t0 = process.hrtime.bigint()
    const output = await run(input)
    const elapsed = process.hrtime.bigint() - t0
    if (output === undefined) throw new Error(`${name} gave nothing`)
    return elapsed
  }
  for (let i = 0; i < 5; ++i) await once()
  let total = 0n
  let iterations = 0
  const limit = BigInt(Math.round(minTime * 1e9))
  while (total < limit || iterations < 10) {
    total += await once()
    ++iterations
  }
  const ns = Number(total) / iterations
  results.push({ name, ns, iterations })
  if (!json) console.log(`${name.padEnd(28)} ${ns.toFixed(0).padStart(12)} ns ${String(iterations).padStart(8)}`)
}

const results = []
const nothing = async () => undefined
// Outside every group built here, whose members are 1 to 255.
const joiner = await Member.create(1000)

{
  const creator = await Member.create(1)
  await measure("CreateGroup", nothing, async () => {
    const kp = await creator.keyPackage()
    return createGroup(groupId, kp.publicPackage, kp.privatePackage, [], impl)
  })
}

for (const size of [2, 8, 16, 256]) {
  const name = `AddMember/${size}`
  if (!filter.test(name)) continue
  const { creator } = await buildGroup(size - 1)
  await measure(
    name,
    async () => wrapKeyPackage((await joiner.keyPackage()).publicPackage),
    (kp) => addMember(creator, kp),
  )
}

for (const size of [2, 16]) {
  const name = `ProcessCommit/${size}`
  if (!filter.test(name)) continue
  const { creator, last } = await buildGroup(size)
  const { commit } = await addMember(creator, wrapKeyPackage((await joiner.keyPackage()).publicPackage))
  await measure(name, nothing, async () => {
    const { privateMessage } = decode(commit, "mls_private_message")
    const result = await processPrivateMessage(last, privateMessage, emptyPskIndex, impl)
    if (result.kind !== "newState") throw new Error("commit not applied")
    return result
  })
}

for (const size of [2, 16]) {
  const name = `JoinFromWelcome/${size}`
  if (!filter.test(name)) continue
  const { creator } = await buildGroup(size - 1)
  const kp = await joiner.keyPackage()
  const { welcome } = await addMember(creator, wrapKeyPackage(kp.publicPackage))
  await measure(name, nothing, () => joinFromWelcome(welcome, kp))
}

{
  const plaintext = new Uint8Array(100).fill(0x42)
  let { creator: sender, last: receiver } = await buildGroup(2)
  await measure("EncryptApplication/100", nothing, async () => {
    const result = await createApplicationMessage(sender, plaintext, impl)
    sender = result.newState
    return encodeMlsMessage({
      privateMessage: result.privateMessage,
      wireformat: "mls_private_message",
      version: "mls10",
    })
  })
  // A group of its own: the receiver would refuse a generation as far ahead as the
  // encryption run left the sender. It takes the sender's messages in order, each fresh.
  ;({ creator: sender, last: receiver } = await buildGroup(2))
  await measure(
    "DecryptApplication/100",
    async () => {
      const result = await createApplicationMessage(sender, plaintext, impl)
      sender = result.newState
      return encodeMlsMessage({
        privateMessage: result.privateMessage,
        wireformat: "mls_private_message",
        version: "mls10",
      })
    },
    async (message) => {
      const { privateMessage } = decode(message, "mls_private_message")
      const result = await processPrivateMessage(receiver, privateMessage, emptyPskIndex, impl)
      if (result.kind !== "applicationMessage" || result.message.length !== 100) {
        throw new Error("message not opened")
      }
      receiver = result.newState
      return result
    },
  )
}

if (json) console.log(JSON.stringify({ library: `ts-mls ${tsMlsVersion}`, node: process.version, results }))
