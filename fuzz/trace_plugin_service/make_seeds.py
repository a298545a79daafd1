#!/usr/bin/env python3
"""Writes the seed corpus of the trace_plugin_service target.

Every seed is what a trace server sends to one connection, built here from
the byte layout of the wire (nothing of the code under test is used):
packets of eleven little-endian header words and a tagged binary body, the
negotiation text, and the target's records ('P' stream bytes, 'S' segment
contents, 'T' timer turn; a tag byte and a u32 length each). Field ids are
positions in this side's own dictionary, which its negotiation announces.
Besides hand-made sessions, every recorded transcript of the repository
(the bundled sample and the golden cases) becomes a session of its own:
Initialize and Configure from its init file, each Decode of its messages with
the next raw-data block in a segment.

Usage: fuzz/trace_plugin_service/make_seeds.py [repository root]
"""
import json
import os
import struct
import sys

ROOT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
OUT = os.path.join(ROOT, "fuzz", "trace_plugin_service", "corpus")

# The plug-in's receive rows: a message's id is its position by name.
PLUGIN_RECEIVES = ["AddMemoryRanges", "AddTaskInfo", "AppInfoUpdated", "CheckConfigItemChange", "Configure",
                   "Decode", "Initialize", "LoadRawHeader", "ShmDone", "SymbolLookupResult", "TraceStarted",
                   "ValidateReconstructorSetup"]
# What this side receives, with the flags it announces.
SERVER_RECEIVES = [("AddTaskInfo", 2), ("DecodeResponse", 0x12), ("NotifyUserOfTraceProblem", 2),
                   ("PrintToCommandPane", 2), ("PrintToCommandPaneOnce", 2)]
ARRAY_COUNT, ARRAY_ELEMENT = 22, 23
T_STR, T_U1, T_U4, T_U8, T_STRUCT, T_ARRAY = 0x10, 0x21, 0x24, 0x28, 0x40, 0x50
SERVER_RN, PLUGIN_RN = 2, 1

# Every field name this side writes; sorted, a name's id is its position.
NAMES = sorted(set("""
init_data version core_num arch os exec_name cpu_type cpuMajorType bigendian supports_shmid
tgt_options_in num items type name default_value value num_choices choices num_choice_ints choice_ints scope
hidden temporary disabled gui_label utdl_string_in reconstruct_gaps set_max_gap max_gap display_raw_packets
app_info trace_taskcontext_instrumentation num_address_spaces as_info hw_pid host_exec_name num_mem_ranges
mem_range_info addr size flags file_offset file_offset_64 num_tasks task_info _tid_tcs_id _aid_tcs_id
lifeCycle deadInLifeCycle aid mem_ranges
shm_key packet_offset num_packets max_packets trigger_packet target_state start_halted first_chunk last_chunk
start_cookie end_cookie secondary_sync_cookie last_timestamp last_timestamp_set
num_address_pairs start_addresses end_addresses bytes header has_timestamps seed num_device_ranges
device_range_start_addrs device_range_end_addrs changed_item_name items_in
""".split()))


def fid(name):
    return NAMES.index(name)


class Body:
    def __init__(self):
        self.b = bytearray()

    def align(self, n=4):
        while len(self.b) % n:
            self.b.append(0)

    def u32(self, v):
        self.align()
        self.b += struct.pack("<I", v & 0xFFFFFFFF)

    def tag(self, ident, kind):
        self.u32((ident << 8) | kind)

    def u1(self, name, v):
        self.tag(fid(name), T_U1)
        self.b.append(v & 0xFF)

    def u4(self, name, v, ident=None):
        self.tag(fid(name) if ident is None else ident, T_U4)
        self.u32(v)

    def u8(self, name, v):
        self.tag(fid(name), T_U8)
        self.u32(v >> 32)  # high word first
        self.u32(v)

    def str(self, name, s, ident=None):
        self.tag(fid(name) if ident is None else ident, T_STR)
        if s is None:
            self.u32(0)
            return
        data = s.encode() + b"\0"
        self.u32(len(data))
        self.b += data

    def begin(self, name, kind=T_STRUCT, ident=None):
        self.tag(fid(name) if ident is None else ident, kind)
        self.u32(0)
        return len(self.b)

    def end(self, start):
        self.align()
        self.b[start - 4:start] = struct.pack("<I", len(self.b) - start)

    def words(self, name, values, size=4):
        """A counted array of u4 or u8 (two words, high first) elements."""
        a = self.begin(name, T_ARRAY)
        self.u32(len(values))
        for v in values:
            if size == 8:
                self.u32(v >> 32)
            self.u32(v)
        self.end(a)

    def byte_array(self, name, values):
        a = self.begin(name, T_ARRAY)
        self.u32(len(values))
        self.b += bytes(values)
        self.end(a)

    def opaque_words(self, name, values):
        s = self.begin(name)
        for v in values:
            self.u32(v)
        self.end(s)


class Session:
    def __init__(self):
        self.records = bytearray()
        self.sequence = 1

    def record(self, tag, payload):
        self.records += tag + struct.pack("<I", len(payload)) + payload

    def packet(self, kind, ident, flags, body, replyto=0):
        body = Body() if body is None else body
        body.u32(0)  # the terminating zero word
        self.sequence += 1
        words = [44, len(body.b), SERVER_RN, PLUGIN_RN, self.sequence, replyto, kind, ident, flags, 0, 0]
        raw = struct.pack("<11I", *words) + bytes(body.b)
        raw += b"\0" * (-len(raw) % 4)
        return raw

    def send(self, raw):
        self.record(b"P", raw)

    def negotiate(self):
        text = 'name:traceserver vstamp:"1" flags:0x0 tags:(0x%x )[ %s  ] ' % (len(NAMES), " ".join(NAMES))
        text += "msgs:(0x%x )[ " % len(SERVER_RECEIVES)
        for i, (n, f) in enumerate(SERVER_RECEIVES):
            text += "{ id:0x%x name:%s flags:0x%x  } " % (i, n, f)
        text += " ] "
        b = Body()
        b.b += text.encode()
        self.send(self.packet(12, 1, 2, b))

    def message(self, name, body=None, request=False):
        return self.packet(15, PLUGIN_RECEIVES.index(name), 1 if request else 2, body)

    def segment(self, slot, data):
        self.record(b"S", bytes([slot]) + bytes(data))

    def timer(self):
        self.record(b"T", b"")

    def write(self, name):
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(self.records)


def initialize(arch=48, core=1, os_=None, exec_name=None):
    b = Body()
    s = b.begin("init_data")
    b.u4("core_num", core)
    b.u4("arch", arch)
    if os_ is not None:
        b.u4("os", os_)
    b.u1("supports_shmid", 1)
    b.end(s)
    b.str("exec_name", exec_name)
    return b


def item(b, kind, name, value, choices=(), ints=(), default=None):
    e = b.begin(None, ident=ARRAY_ELEMENT)
    b.u4("type", kind)
    b.str("name", name)
    b.str("default_value", value if default is None else default)
    b.str("value", value)
    b.u4("num_choices", len(choices))
    b.u4(None, len(choices), ident=ARRAY_COUNT)
    for c in choices:
        b.str(None, c, ident=ARRAY_ELEMENT)
    b.u4("num_choice_ints", len(ints))
    b.words("choice_ints", list(ints))
    b.u4("scope", 0)
    b.end(e)


def items_body(b, record, items):
    s = b.begin(record)
    b.u4("num", len(items))
    b.u4(None, len(items), ident=ARRAY_COUNT)
    for it in items:
        item(b, *it)
    b.end(s)


def configure(items, **flags):
    b = Body()
    for k, v in flags.items():
        if k == "max_gap":
            b.u4(k, v)
        else:
            b.u1(k, v)
    items_body(b, "tgt_options_in", items)
    b.str("utdl_string_in", None)
    return b


def stm_items(sink="ETB", stm_id="0x20", extra=()):
    return [(3, "Trace Sink", sink, ["Trace Port", "ETB", "ETR"], [13, 1, 83]),
            (0, "STM Separate Plugin", "On"), (0, "STM Output Enabled", "On"),
            (1, "STM Output File", "stm_output.bin"), (2, "STM CoreSight Id", stm_id)] + list(extra)


def app_info(tasks=0, spaces=0):
    b = Body()
    s = b.begin("app_info")
    b.u4("trace_taskcontext_instrumentation", 1 if tasks else 0)
    b.u4("num_tasks", tasks)
    b.u4(None, tasks, ident=ARRAY_COUNT)
    for i in range(tasks):
        e = b.begin(None, ident=ARRAY_ELEMENT)
        b.opaque_words("_tid_tcs_id", [0x100 + i, 0, 9, 0])
        b.opaque_words("_aid_tcs_id", [0, 0, 8, 0])
        b.u4("lifeCycle", 1)
        b.str("name", "task%d" % i)
        b.end(e)
    b.u4("num_address_spaces", spaces)
    b.u4(None, spaces, ident=ARRAY_COUNT)
    for i in range(spaces):
        e = b.begin(None, ident=ARRAY_ELEMENT)
        b.opaque_words("_aid_tcs_id", [i, 0, 8, 0])
        b.u4("hw_pid", i)
        b.str("name", "space%d" % i)
        b.u4("num_mem_ranges", 1)
        b.u4(None, 1, ident=ARRAY_COUNT)
        r = b.begin(None, ident=ARRAY_ELEMENT)
        b.u8("addr", 0x8000)
        b.u8("size", 0x1000)
        b.u4("flags", 4)
        b.u4("file_offset", 0x40)
        b.str("host_exec_name", "missing.elf")
        b.end(r)
        b.end(e)
    b.end(s)
    return b


def decode(slot, count, first=True, last=True, cookie=None, offset=0, maximum=None, halted=False):
    b = Body()
    b.u4("shm_key", 0)  # replaced below by the placeholder
    key_at = len(b.b) - 4
    b.u4("packet_offset", offset)
    b.u4("num_packets", count)
    b.u4("max_packets", count if maximum is None else maximum)
    b.u4("trigger_packet", 0)
    if halted:
        s = b.begin("target_state")
        b.u1("start_halted", 1)
        b.end(s)
    b.u1("first_chunk", 1 if first else 0)
    b.u1("last_chunk", 1 if last else 0)
    b.str("start_cookie", cookie)
    b.b[key_at:key_at + 4] = b"KVS%d" % slot
    return b


def shm_done(slot):
    b = Body()
    b.u4("shm_key", 0)
    b.b[-4:] = b"KVS%d" % slot
    return b


def blocks_of(path):
    data = open(path, "rb").read()
    out, at = [], 0
    while at + 4 <= len(data):
        n = struct.unpack_from("<I", data, at)[0]
        out.append(data[at + 4:at + 4 + n])
        at += 4 + n
    return out


def from_transcript(directory, name):
    init = json.load(open(os.path.join(directory, "init.json")))
    messages = [json.loads(l) for l in open(os.path.join(directory, "messages.json")) if l.strip()]
    blocks = blocks_of(os.path.join(directory, "data.bin"))
    s = Session()
    s.negotiate()
    d = init.get("init_data", {})
    s.send(s.message("Initialize", initialize(d.get("arch", 48), d.get("core_num", 1)), True))
    items = []
    for it in init["config_data"]["tgt_options"]["items"]:
        items.append((it["type"], it["name"], it["value"], it.get("choices", []), it.get("choice_ints", []),
                      it.get("default_value")))
    s.send(s.message("Configure", configure(items), True))
    s.send(s.message("AppInfoUpdated", app_info(), True))
    block = 0
    for i, m in enumerate(messages):
        if m.get("msg") != "Decode":
            continue
        p = m["params"]
        slot = i % 4
        if block < len(blocks):
            s.segment(slot, blocks[block])
            block += 1
        s.send(s.message("Decode", decode(slot, p.get("num_packets", 0), p.get("first_chunk", False),
                                          p.get("last_chunk", False), p.get("start_cookie"),
                                          p.get("packet_offset", 0), p.get("max_packets"))))
        s.timer()
        s.send(s.message("ShmDone", shm_done(slot)))
    s.write(name)


def demo_block():
    return blocks_of(os.path.join(ROOT, "samples", "stm_demo", "data.bin"))


def hand_made():
    blocks = demo_block()

    # Every other message of the interface, before and after a decoder.
    s = Session()
    s.negotiate()
    s.send(s.message("Decode", decode(0, 16)))
    s.send(s.message("Configure", configure(stm_items()), True))
    s.send(s.message("TraceStarted"))
    s.send(s.message("Initialize", initialize(os_=10), True))
    b = Body()
    b.u4("num_address_pairs", 66)
    b.words("start_addresses", [0x1000 + 0x10 * i for i in range(66)], 8)
    b.words("end_addresses", [0x1008 + 0x10 * i for i in range(66)], 8)
    s.send(s.message("SymbolLookupResult", b))
    b = Body()
    b.u4("num_address_pairs", 1)
    b.words("start_addresses", [0x1000], 8)
    b.words("end_addresses", [0x1008], 8)
    s.send(s.message("SymbolLookupResult", b))
    s.send(s.message("Configure", configure(stm_items("Trace Port"), reconstruct_gaps=1, set_max_gap=1,
                                            max_gap=64, display_raw_packets=1), True))
    s.send(s.message("AppInfoUpdated", app_info(tasks=2, spaces=2), True))
    b = Body()
    b.u8("aid", 0)
    b.u4("num", 2)
    b.u4(None, 2, ident=ARRAY_COUNT)
    for i in range(2):
        e = b.begin(None, ident=ARRAY_ELEMENT)
        b.u8("addr", 0x10000 * (i + 1))
        b.u8("size", 0x100)
        b.u4("flags", 4)
        b.str("host_exec_name", "none.elf")
        b.end(e)
    s.send(s.message("AddMemoryRanges", b))
    b = Body()
    s2 = b.begin("task_info")
    b.opaque_words("_tid_tcs_id", [0x200, 0, 9, 0])
    b.opaque_words("_aid_tcs_id", [0, 0, 8, 0])
    b.u4("lifeCycle", 2)
    b.str("name", "late")
    b.end(s2)
    s.send(s.message("AddTaskInfo", b))
    s.send(s.message("AddTaskInfo", b))
    b = Body()
    b.u4("bytes", 8)
    b.byte_array("header", [0x53, 0x54, 0x4D, 0, 1, 0, 0, 0])
    b.u1("has_timestamps", 1)
    s.send(s.message("LoadRawHeader", b, True))
    b = Body()
    b.u4("seed", 7)
    b.u4("num_device_ranges", 1)
    b.words("device_range_start_addrs", [0x2000], 8)
    b.words("device_range_end_addrs", [0x3000], 8)
    s.send(s.message("ValidateReconstructorSetup", b))
    b = Body()
    b.str("changed_item_name", "STM CoreSight Id")
    items_body(b, "items_in", stm_items(stm_id="0x30"))
    s.send(s.message("CheckConfigItemChange", b, True))
    b = Body()
    b.str("changed_item_name", "Trace Sink")
    items_body(b, "items_in", stm_items(sink="ETR"))
    s.send(s.message("CheckConfigItemChange", b, True))
    s.segment(1, blocks[0])
    s.send(s.message("Decode", decode(1, len(blocks[0]), halted=True)))
    s.timer()
    s.send(s.message("ShmDone", shm_done(1)))
    s.send(s.message("Initialize", initialize(arch=47), True))
    s.send(s.message("AppInfoUpdated", app_info(), True))
    s.write("every_message")

    # Decodes queued back to back, a new Initialize while they wait, then
    # decodes of a range past the segment and of a key with no segment.
    s = Session()
    s.negotiate()
    s.send(s.message("Initialize", initialize(), True))
    s.send(s.message("Configure", configure(stm_items("Trace Port", "0x10")), True))
    for i, blk in enumerate(blocks):
        s.segment(i, blk)
    both = s.message("Decode", decode(0, len(blocks[0]), True, False)) + \
        s.message("Decode", decode(1, len(blocks[1]), False, True, "{}"))
    s.send(both)
    s.timer()
    s.send(s.message("Decode", decode(0, 16, True, False)))
    s.send(s.message("Initialize", initialize(), True))
    s.timer()
    s.send(s.message("Configure", configure(stm_items("Trace Port", "0x10")), True))
    s.send(s.message("Decode", decode(2, 64, True, True, offset=0x1FFFF0, maximum=0x200010)))
    b = decode(3, 16)
    b.b = b.b.replace(b"KVS3", struct.pack("<I", 0xFFFFFFFE))
    s.send(s.message("Decode", b))
    s.timer()
    s.write("back_to_back")

    # A stream cut in the middle of a packet, completed by the next record.
    s = Session()
    s.negotiate()
    whole = s.message("Initialize", initialize(), True) + s.message("Configure", configure(stm_items()), True)
    s.send(whole[:50])
    s.send(whole[50:])
    s.segment(0, blocks[0])
    s.send(s.message("Decode", decode(0, len(blocks[0]))))
    s.timer()
    s.write("split_packets")

    # A trace server of version 7 with trace disabled for the core.
    s = Session()
    s.negotiate()
    s.send(s.message("Initialize", initialize(), True))
    s.send(s.message("Configure", configure(stm_items(extra=[(0, "Enable Trace (Core 1)", "Off"),
                                                              (2, "traceserv version", "7")])), True))
    s.send(s.message("Decode", decode(0, 16, True, False)))
    s.send(s.message("Decode", decode(0, 16, False, True)))
    s.timer()
    s.write("disabled_core")

    # Deliberately refused: a header length no packet has.
    s = Session()
    s.negotiate()
    bad = bytearray(s.message("Initialize", initialize(), True))
    bad[0] = 30
    s.send(bytes(bad))
    s.write("bad_header_length")

    # Deliberately refused: messages without a negotiation.
    s = Session()
    s.send(s.message("Initialize", initialize(), True))
    s.write("bad_no_negotiation")


def main():
    os.makedirs(OUT, exist_ok=True)
    hand_made()
    from_transcript(os.path.join(ROOT, "samples", "stm_demo"), "stm_demo")
    golden = os.path.join(ROOT, "tests", "golden")
    for case in sorted(os.listdir(golden)):
        d = os.path.join(golden, case, "transcript")
        if os.path.isdir(d):
            from_transcript(d, "golden_" + case)


if __name__ == "__main__":
    main()
