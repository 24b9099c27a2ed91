// ts-mls as a live peer of our group engine. Our engines run in the peer program given
// as the first argument; this script runs the ts-mls members and checks both sides:
// groups created on either side and joined from the other, adds and removes committed
// from either side, application messages both ways, and a member removed by the other
// implementation seeing itself gone.

import { spawn } from "node:child_process"
import { createInterface } from "node:readline"
import assert from "node:assert/strict"
import "./webcrypto.mjs"
import {
  createApplicationMessage,
  createCommit,
  createGroup,
  decodeMlsMessage,
  defaultCapabilities,
  defaultLifetime,
  emptyPskIndex,
  encodeMlsMessage,
  generateKeyPackage,
  getCiphersuiteFromName,
  getCiphersuiteImpl,
  joinGroup,
  processPrivateMessage,
} from "ts-mls"

const hex = (b) => Buffer.from(b).toString("hex")
const unhex = (s) => new Uint8Array(Buffer.from(s, "hex"))
const id = (n) => new Uint8Array(32).fill(n)
const utf8 = (s) => new TextEncoder().encode(s)
const text = (b) => new TextDecoder().decode(b)

// Our engines behind one child process, one line per call.
class OurPeer {
  constructor(path) {
    this.child = spawn(path, [], { stdio: ["pipe", "pipe", "inherit"] })
    this.lines = createInterface({ input: this.child.stdout })[Symbol.asyncIterator]()
  }
  async call(...words) {
    this.child.stdin.write(words.join(" ") + "\n")
    const { value } = await this.lines.next()
    const [status, ...fields] = value.split(" ")
    return { ok: status === "ok", fields, text: fields.join(" ") }
  }
  async must(...words) {
    const r = await this.call(...words)
    assert.ok(r.ok, `${words[0]} ${words[1]}: ${r.text}`)
    return r.fields
  }
  close() {
    this.child.stdin.end()
  }
}

const impl = await getCiphersuiteImpl(
  getCiphersuiteFromName("MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519"),
)

// One ts-mls member: its key package and, once in a group, its state.
class TsMember {
  constructor(n) {
    this.identity = id(n)
  }
  async keyPackage() {
    const credential = { credentialType: "basic", identity: this.identity }
    this.kp = await generateKeyPackage(credential, defaultCapabilities(), defaultLifetime, [], impl)
    // Our engine takes the bare KeyPackage; ts-mls writes it inside an MLSMessage.
    const wrapped = encodeMlsMessage({
      keyPackage: this.kp.publicPackage,
      wireformat: "mls_key_package",
      version: "mls10",
    })
    return wrapped.subarray(4)
  }
  async create(groupId) {
    await this.keyPackage()
    this.state = await createGroup(groupId, this.kp.publicPackage, this.kp.privatePackage, [], impl)
  }
  join(welcomeHex) {
    const [message] = decodeMlsMessage(unhex(welcomeHex), 0)
    assert.equal(message.wireformat, "mls_welcome")
    return joinGroup(
      message.welcome,
      this.kp.publicPackage,
      this.kp.privatePackage,
      emptyPskIndex,
      impl,
    ).then((s) => {
      this.state = s
    })
  }
  async commit(proposals) {
    const result = await createCommit(
      { state: this.state, cipherSuite: impl },
      { extraProposals: proposals, ratchetTreeExtension: true },
    )
    this.state = result.newState
    const commit = hex(encodeMlsMessage(result.commit))
    const welcome = result.welcome
      ? hex(encodeMlsMessage({ welcome: result.welcome, wireformat: "mls_welcome", version: "mls10" }))
      : undefined
    return { commit, welcome }
  }
  addProposal(bareKeyPackageHex) {
    const wrapped = new Uint8Array([0, 1, 0, 5, ...unhex(bareKeyPackageHex)])
    const [message] = decodeMlsMessage(wrapped, 0)
    assert.equal(message.wireformat, "mls_key_package")
    return { proposalType: "add", add: { keyPackage: message.keyPackage } }
  }
  leafOf(identity) {
    const tree = this.state.ratchetTree
    for (let i = 0; i < tree.length; i += 2) {
      const node = tree[i]
      if (node?.nodeType === "leaf" && hex(node.leaf.credential.identity) === hex(identity)) return i / 2
    }
    throw new Error("no such member")
  }
  removeProposal(identity) {
    return { proposalType: "remove", remove: { removed: this.leafOf(identity) } }
  }
  async process(messageHex) {
    const [message] = decodeMlsMessage(unhex(messageHex), 0)
    assert.equal(message.wireformat, "mls_private_message", "our engine sends PrivateMessage only")
    const result = await processPrivateMessage(this.state, message.privateMessage, emptyPskIndex, impl)
    this.state = result.newState
    return result
  }
  async send(body) {
    const result = await createApplicationMessage(this.state, utf8(body), impl)
    this.state = result.newState
    return hex(
      encodeMlsMessage({
        privateMessage: result.privateMessage,
        wireformat: "mls_private_message",
        version: "mls10",
      }),
    )
  }
  roster() {
    return this.state.ratchetTree
      .filter((n, i) => i % 2 === 0 && n?.nodeType === "leaf")
      .map((n) => hex(n.leaf.credential.identity))
  }
}

const ours = new OurPeer(process.argv[2])
let failures = 0
async function scenario(name, body) {
  try {
    await body()
    console.log(`ok   ${name}`)
  } catch (e) {
    failures++
    console.log(`FAIL ${name}: ${e.stack ?? e}`)
  }
}

// Our message opened by ts-mls, and ts-mls's opened by us with the right sender.
async function talk(gid, ourName, ourId, ts, tag) {
  const [m1] = await ours.must("send", ourName, hex(gid), hex(utf8(`ours ${tag}`)))
  const got = await ts.process(m1)
  assert.equal(got.kind, "applicationMessage")
  assert.equal(text(got.message), `ours ${tag}`)
  const m2 = await ts.send(`theirs ${tag}`)
  const [sender, plain] = await ours.must("recv", ourName, hex(gid), m2)
  assert.equal(sender, hex(ts.identity))
  assert.equal(text(unhex(plain)), `theirs ${tag}`)
  assert.notEqual(sender, hex(ourId))
}

await scenario("ours creates, ts-mls joins, messages both ways, adds and removes", async () => {
  const gid = id(0xa1)
  const A = id(0x11), C = id(0x13)
  const B = new TsMember(0x22)
  await ours.must("new", "A", hex(A))
  await ours.must("new", "C", hex(C))
  await ours.must("create", "A", hex(gid))

  const [commit1, welcome1] = await ours.must("add", "A", hex(gid), hex(await B.keyPackage()), hex(B.identity))
  await B.join(welcome1)
  assert.equal(hex(B.state.groupContext.groupId), hex(gid))
  assert.deepEqual(B.roster(), [hex(A), hex(B.identity)])
  void commit1
  await talk(gid, "A", A, B, "1")

  // ts-mls adds one of our engines; our creator applies the commit.
  const [kpC] = await ours.must("kp", "C")
  const added = await B.commit([B.addProposal(kpC)])
  await ours.must("apply", "A", hex(gid), added.commit)
  const [joined] = await ours.must("join", "C", added.welcome)
  assert.equal(joined, hex(gid))
  await talk(gid, "C", C, B, "2")
  const [fromC] = await ours.must("send", "C", hex(gid), hex(utf8("C to all")))
  const [senderC, plainC] = await ours.must("recv", "A", hex(gid), fromC)
  assert.equal(senderC, hex(C))
  assert.equal(text(unhex(plainC)), "C to all")
  assert.equal(text((await B.process(fromC)).message), "C to all")

  // A saved and restored engine still follows the group.
  await ours.must("reload", "A")

  // ts-mls removes our C; C sees itself gone.
  const removedC = await B.commit([B.removeProposal(C)])
  await ours.must("apply", "A", hex(gid), removedC.commit)
  await ours.must("apply", "C", hex(gid), removedC.commit)
  const [, ...rosterC] = ["ok", ...(await ours.must("roster", "C", hex(gid)))]
  assert.deepEqual(rosterC, [hex(A), hex(B.identity)])
  assert.equal((await ours.call("send", "C", hex(gid), hex(utf8("x")))).ok, false)
  await talk(gid, "A", A, B, "3")

  // Our A removes ts-mls's B; B sees itself gone.
  const [removeB] = await ours.must("remove", "A", hex(gid), hex(B.identity))
  await B.process(removeB)
  assert.equal(B.state.groupActiveState.kind, "removedFromGroup")
  assert.deepEqual(await ours.must("roster", "A", hex(gid)), [hex(A)])
})

await scenario("ts-mls creates, ours joins, messages both ways, adds and removes", async () => {
  const gid = id(0xb2)
  const E = id(0x15)
  const B = new TsMember(0x24)
  const D = new TsMember(0x26)
  await ours.must("new", "E", hex(E))
  await B.create(gid)

  const [kpE] = await ours.must("kp", "E")
  const added = await B.commit([B.addProposal(kpE)])
  const [joined] = await ours.must("join", "E", added.welcome)
  assert.equal(joined, hex(gid))
  assert.deepEqual(await ours.must("roster", "E", hex(gid)), [hex(B.identity), hex(E)])
  await talk(gid, "E", E, B, "1")

  // Our engine adds a ts-mls member; the ts-mls creator applies our commit. A message
  // that ts-mls sent just before still opens on our side in the new epoch.
  const late = await B.send("sent before the add")
  const [commit, welcome] = await ours.must("add", "E", hex(gid), hex(await D.keyPackage()), hex(D.identity))
  const [, latePlain] = await ours.must("recv", "E", hex(gid), late)
  assert.equal(text(unhex(latePlain)), "sent before the add")
  assert.equal((await B.process(commit)).kind, "newState")
  await D.join(welcome)
  assert.deepEqual(D.roster(), [hex(B.identity), hex(E), hex(D.identity)])
  await talk(gid, "E", E, D, "2")
  const fromB = await B.send("B to all")
  assert.equal(text((await D.process(fromB)).message), "B to all")
  const [, plainB] = await ours.must("recv", "E", hex(gid), fromB)
  assert.equal(text(unhex(plainB)), "B to all")

  // Our engine removes D; the ts-mls creator and D follow.
  const [removeD] = await ours.must("remove", "E", hex(gid), hex(D.identity))
  await B.process(removeD)
  await D.process(removeD)
  assert.equal(D.state.groupActiveState.kind, "removedFromGroup")
  await talk(gid, "E", E, B, "3")

  // The ts-mls creator removes our E; E sees itself gone.
  const removeE = await B.commit([B.removeProposal(E)])
  await ours.must("apply", "E", hex(gid), removeE.commit)
  assert.deepEqual(await ours.must("roster", "E", hex(gid)), [hex(B.identity)])
  assert.equal((await ours.call("send", "E", hex(gid), hex(utf8("x")))).ok, false)
})

await scenario("a ts-mls commit sent as PublicMessage is refused", async () => {
  const gid = id(0xc3)
  const F = id(0x17)
  const B = new TsMember(0x28)
  await ours.must("new", "F", hex(F))
  await B.create(gid)
  const [kpF] = await ours.must("kp", "F")
  const added = await B.commit([B.addProposal(kpF)])
  await ours.must("join", "F", added.welcome)
  const result = await createCommit(
    { state: B.state, cipherSuite: impl },
    { wireAsPublicMessage: true, ratchetTreeExtension: true },
  )
  const refused = await ours.call("apply", "F", hex(gid), hex(encodeMlsMessage(result.commit)))
  assert.equal(refused.ok, false)
  assert.equal(refused.text, "MLS commit processing failed")
  // Our member is where it was: it still reads the creator's messages of its epoch.
  const m = await B.send("same epoch")
  const [, plain] = await ours.must("recv", "F", hex(gid), m)
  assert.equal(text(unhex(plain)), "same epoch")
})

ours.close()
if (failures > 0) {
  console.log(`${failures} scenario(s) failed`)
  process.exit(1)
}
console.log("all scenarios passed")
