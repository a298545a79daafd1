#!/usr/bin/env python3
"""Writes the seed corpus of the servicerouter_client target.

Every seed is what a service router sends to this process, built here from
the byte layout of the wire (nothing of the code under test is used):
packets of eleven little-endian header words, tagged binary bodies of the
ServiceRouter protocol (field ids are positions in this side's own
dictionary, which its negotiation announces), the text bodies of the
WhiteBoard protocol and the negotiation texts. The input is a list of
chunks (a u32 length and the bytes); the target hands one over per wait.

Usage: fuzz/servicerouter_client/make_seeds.py [repository root]
"""
import os
import struct
import sys

ROOT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
OUT = os.path.join(ROOT, "fuzz", "servicerouter_client", "corpus")

# The plug-in's receive rows of the ServiceRouter protocol (id: position).
PROXY_RECEIVES = ["ConnectionDroppedEvent", "ConnectionReplyEvent", "ConnectionRequestedEvent",
                  "ForwardedRequestValueOfNameOnPlugin", "LocationEvent", "PluginConnectedEvent", "PluginId",
                  "PluginIdForServiceReplyEvent", "RNBlockReservedEvent", "RequestLogDump", "ShutdownNowEvent",
                  "StartLogging", "StartPlugin", "ValueOfNameOnPluginEvent"]
# What the router receives, announced with these ids.
ROUTER_RECEIVES = ["ConnectionAcceptedEvent", "DebugPlugin", "DropServiceConnection", "DumpPluginLog",
                   "GetConnectedPluginInfo", "GetEnvironmentVariable", "LogMessageEvent", "NumPersistentServices",
                   "PersistentService", "RegisterServiceList", "ReleaseRN", "RequestLocation",
                   "RequestPluginConnect", "RequestPluginIdForService", "RequestPluginLaunch",
                   "RequestServiceConnection", "RequestServiceRouterDisconnect", "RequestValueOfNameOnPlugin",
                   "ReserveRNBlock", "SetEnvironmentVariable", "SetWorkingDir", "ShutdownNow", "StartPluginEvent",
                   "ValueOfNameOnPluginResponseEvent"]
# What the WhiteBoard service receives from its clients.
WB_SERVICE_RECEIVES = ["ChangeBoolValue", "ChangeInt32Value", "ChangeStringListValue", "ChangeStringValue",
                       "DeleteName", "RegisterGroup", "RequestAllChanges", "RequestChangesInGroup",
                       "SaveGroupChangesToFile"]
NAMES = sorted(set("""
plugin_id serviceName localRN wasFound is_shared_object wasAccepted serviceRN plugin_pid shared_object_name
client_cookie error_msg requesting_plugin_id requesting_plugin_pid remoteRN name_value_pairs count data
direct_connect direct_connect_port direct_connect_addr my_plugin_id name hostname port cookie pluginID errors
service_name found rn_list reason trace trace_filename history_dir history_buf_size shutdown_message
log_full_message args working_dir envs value num_persistent num_total
plugin_info _persistent _exec _pid _pluginID _onSameHostAsCaller
""".split()))
ARRAY_COUNT, ARRAY_ELEMENT = 22, 23
T_STR, T_U1, T_U4, T_U8, T_STRUCT, T_ARRAY = 0x10, 0x21, 0x24, 0x28, 0x40, 0x50
ROUTER_RN, PROXY_RN = 1, 2
WB_LOCAL, WB_SERVICE = 300, 301


class Body:
    def __init__(self):
        self.b = bytearray()

    def align(self):
        while len(self.b) % 4:
            self.b.append(0)

    def u32(self, v):
        self.align()
        self.b += struct.pack("<I", v & 0xFFFFFFFF)

    def tag(self, name, kind, ident=None):
        self.u32(((NAMES.index(name) if ident is None else ident) << 8) | kind)

    def u1(self, name, v):
        self.tag(name, T_U1)
        self.b.append(v)

    def u4(self, name, v, ident=None):
        self.tag(name, T_U4, ident)
        self.u32(v)

    def u8(self, name, v):
        self.tag(name, T_U8)
        self.u32(v >> 32)
        self.u32(v)

    def str(self, name, s, ident=None):
        self.tag(name, T_STR, ident)
        if s is None:
            self.u32(0)
            return
        data = s.encode() + b"\0"
        self.u32(len(data))
        self.b += data

    def begin(self, name, kind=T_STRUCT, ident=None):
        self.tag(name, kind, ident)
        self.u32(0)
        return len(self.b)

    def end(self, start):
        self.align()
        self.b[start - 4:start] = struct.pack("<I", len(self.b) - start)

    def strings(self, name, values):
        s = self.begin(name)
        self.u4("count", len(values))
        self.u4(None, len(values), ARRAY_COUNT)
        for v in values:
            self.str(None, v, ARRAY_ELEMENT)
        self.end(s)

    def text(self, t):
        self.b += t.encode()


class Script:
    def __init__(self):
        self.chunks = []
        self.sequence = 1

    def packet(self, kind, ident, flags, body, src=ROUTER_RN, dst=PROXY_RN, reply_to=0):
        body = Body() if body is None else body
        body.u32(0)
        self.sequence += 1
        words = [44, len(body.b), src, dst, self.sequence, reply_to, kind, ident, flags, 0, 0]
        raw = struct.pack("<11I", *words) + bytes(body.b)
        return raw + b"\0" * (-len(raw) % 4)

    def event(self, name, body=None):
        return self.packet(15, PROXY_RECEIVES.index(name), 2, body)

    def chunk(self, *packets):
        self.chunks.append(b"".join(packets))

    def negotiate(self, src, dst, role, tags, receives):
        t = 'name:%s vstamp:"1" flags:0x0 tags:(0x%x )[ %s  ] msgs:(0x%x )[ ' % (role, len(tags), " ".join(tags),
                                                                            len(receives))
        for i, n in enumerate(receives):
            t += "{ id:0x%x name:%s flags:0x2  } " % (i, n)
        t += " ] "
        b = Body()
        b.text(t)
        return self.packet(12, 1, 2, b, src, dst)

    def write(self, name):
        with open(os.path.join(OUT, name), "wb") as f:
            for c in self.chunks:
                f.write(struct.pack("<I", len(c)) + c)


def body(**fields):
    b = Body()
    for k, v in fields.items():
        if isinstance(v, str) or v is None:
            b.str(k, v)
        elif isinstance(v, tuple):
            b.u1(k, v[0])
        else:
            b.u4(k, v)
    return b


def start(s, plugin_id=5, rns=(200, 201)):
    """Negotiation, the plug-in id and a block of resource numbers."""
    s.chunk(s.negotiate(ROUTER_RN, PROXY_RN, "servicerouter", NAMES, ROUTER_RECEIVES))
    b = Body()
    s2 = b.begin("rn_list")
    b.u4("count", len(rns))
    a = b.begin("data", T_ARRAY)
    b.u32(len(rns))
    for r in rns:
        b.u32(r)
    b.end(a)
    b.end(s2)
    s.chunk(s.event("PluginId", body(plugin_id=plugin_id)), s.event("RNBlockReservedEvent", b))


def wb_text(name, text):
    b = Body()
    b.text(name + " " + text)
    return b


def value_array(kind, items):
    t = "{ _count:0x%x _info:(0x%x )[ " % (len(items), len(items))
    for g, n, v in items:
        if kind == "list":
            val = "(0x%x )[ %s  ]" % (len(v), " ".join('"%s"' % x for x in v))
        elif kind == "str":
            val = '"%s"' % v
        else:
            val = "0x%x" % v
        t += '{ _group:"%s" _name:"%s" _value:%s  } ' % (g, n, val)
    return t + " ]  } "


def whiteboard(s):
    """The WhiteBoard service's connection: reply, negotiation, values."""
    s.chunk(s.event("ConnectionReplyEvent", body(serviceName="WhiteBoard", localRN=WB_LOCAL, wasFound=(1,),
                                                 is_shared_object=(0,), wasAccepted=(1,), serviceRN=WB_SERVICE,
                                                 plugin_id=9, plugin_pid=1, client_cookie=0)))
    s.chunk(s.negotiate(WB_SERVICE, WB_LOCAL, "statemgr", [], WB_SERVICE_RECEIVES))
    changes = ("bool_info_array:" + value_array("num", [("fuzz", "flag", 1)]) +
               "int32_info_array:" + value_array("num", [("fuzz", "level", 0x2A)]) +
               "string_info_array:" + value_array("str", [("fuzz", "text", "hello")]) +
               "stringlist_info_array:" + value_array("list", [("fuzz", "list", ["a", "b"])]))
    wb = lambda name, text: s.packet(14, 0xFFFFFFFF, 2, wb_text(name, text), WB_SERVICE, WB_LOCAL)
    s.chunk(wb("SetBoolValue", 'info:{ _group:"fuzz" _name:"early" _value:0x1  } '),
            wb("Changes", changes))
    s.chunk(wb("SetInt32Value", 'info:{ _group:"fuzz" _name:"level" _value:0x7  } '),
            wb("SetStringValue", 'info:{ _group:"fuzz" _name:"text" _value:"bye"  } '),
            wb("SetStringListValue", 'info:{ _group:"fuzz" _name:"list" _value:(0x1 )[ "c"  ]  } '),
            wb("DeleteEvent", 'group:"fuzz" name:"text" type:0x2 '),
            wb("DeleteEvent", 'group:"other" name:"x" type:0x0 '))


def queries(s, num_persistent_seq):
    s.chunk(s.event("LocationEvent", body(hostname="localhost", port=4711)))
    s.chunk(s.event("ValueOfNameOnPluginEvent", body(plugin_id=7, name="cwd", value="/work/dir")))
    b = Body()
    b.u4("num_persistent", 1)
    b.u4("num_total", 3)
    s.chunk(s.packet(0xFFFFFFFF, 0xFFFFFFFF, 0, b, reply_to=num_persistent_seq))
    b = Body()
    p = b.begin("plugin_info")
    b.u4("count", 2)
    b.u4(None, 2, ARRAY_COUNT)
    for i, (persistent, exe) in enumerate([(1, "svc_tool"), (1, "other_tool")]):
        e = b.begin(None, ident=ARRAY_ELEMENT)
        b.u1("_persistent", persistent)
        b.str("_exec", exe)
        b.u4("_pid", 100 + i)
        b.u4("_pluginID", 5 + i)
        b.u1("_onSameHostAsCaller", 1)
        b.end(e)
    b.end(p)
    s.chunk(s.packet(0xFFFFFFFF, 0xFFFFFFFF, 0, b, reply_to=num_persistent_seq + 1))


def main():
    os.makedirs(OUT, exist_ok=True)
    # Sequence numbers of the proxy's requests, as its sends count them in
    # each seed (negotiation, the start-up messages, the WhiteBoard ones).
    s = Script()
    start(s)
    whiteboard(s)
    queries(s, 13)
    s.write("startup_whiteboard_queries")

    # Start-up with every other event of the router, a served connection to
    # the process's own service and its end.
    s = Script()
    start(s)
    s.chunk(s.event("StartLogging", body(log_full_message=(1,))),
            s.event("RequestLogDump", body(reason="why", trace=(0,), history_dir=None, history_buf_size=0)),
            s.event("PluginConnectedEvent", body(cookie=3, pluginID=11, errors=None)),
            s.event("PluginIdForServiceReplyEvent", body(cookie=4, service_name="Other", plugin_id=12,
                                                         found=(1,))),
            s.event("ForwardedRequestValueOfNameOnPlugin", body(requesting_plugin_id=3, my_plugin_id=5,
                                                                name="cwd")))
    b = Body()
    b.u4("requesting_plugin_id", 3)
    b.u4("requesting_plugin_pid", 1)
    b.u4("serviceRN", 200)
    b.u4("remoteRN", 400)
    b.strings("name_value_pairs", ["cwd", "/tmp"])
    b.u1("direct_connect", 0)
    s.chunk(s.event("ConnectionRequestedEvent", b),
            s.negotiate(400, 200, "client", [], []))
    b = Body()
    b.u4("requesting_plugin_id", 3)
    b.u4("requesting_plugin_pid", 1)
    b.u4("serviceRN", 201)
    b.u4("remoteRN", 401)
    b.strings("name_value_pairs", [])
    b.u1("direct_connect", 1)
    b.u4("direct_connect_port", 5000)
    b.str("direct_connect_addr", "127.0.0.1")
    s.chunk(s.event("ConnectionRequestedEvent", b))
    s.chunk(s.event("ConnectionDroppedEvent", body(serviceRN=200, remoteRN=400)))
    b = Body()
    b.strings("args", ["prog", "-x"])
    b.u4("cookie", 6)
    b.str("working_dir", None)
    b.strings("envs", ["A", "1"])
    s.chunk(s.event("StartPlugin", b), s.event("ShutdownNowEvent", body(shutdown_message="bye")))
    s.chunk(s.event("ConnectionReplyEvent", body(serviceName="WhiteBoard", localRN=WB_LOCAL, wasFound=(1,),
                                                 is_shared_object=(1,), wasAccepted=(0,), serviceRN=WB_SERVICE,
                                                 plugin_id=9, plugin_pid=1, shared_object_name="libwb.so",
                                                 client_cookie=0)))
    s.write("every_event")

    # The WhiteBoard service is not found; the router's location comes late.
    s = Script()
    start(s, plugin_id=0, rns=())
    s.chunk(s.event("ConnectionReplyEvent", body(serviceName="WhiteBoard", localRN=WB_LOCAL, wasFound=(0,),
                                                 wasAccepted=(0,), client_cookie=0, error_msg="no such service")))
    s.chunk()
    s.chunk(s.event("LocationEvent", body(hostname="localhost", port=4711)))
    s.write("whiteboard_not_found")

    # Deliberately refused: no plug-in id ever comes.
    s = Script()
    s.chunk(s.negotiate(ROUTER_RN, PROXY_RN, "servicerouter", NAMES, ROUTER_RECEIVES))
    s.write("bad_no_plugin_id")


if __name__ == "__main__":
    main()
