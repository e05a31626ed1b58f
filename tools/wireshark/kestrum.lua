-- Kestrum reliable multicast: a Wireshark dissector for the engine's four kinds of datagram.
--
-- A stream uses three UDP ports from its base port P: data, parity and repair packets go to P,
-- status packets to P + 1, repair requests to P + 2. Nothing on the wire names a datagram's
-- kind, so the destination port decides, and a packet's index tells data (0 to k - 1) from
-- parity (k and above), k being the stream's group size. Every field is little-endian.
--
-- Preferences: kestrum.base_port (P, default 8000), kestrum.group_size (k; 0, the default,
-- guesses from the block: a block whose fragment chain ends exactly at its end is data) and
-- kestrum.authenticated (the stream has a pre-shared key: every datagram ends in a 24-byte
-- trailer, a 64-bit counter and a 16-byte tag, shown apart from the datagram before it).
--
--   wireshark -X lua_script:kestrum.lua capture.pcap
--   tshark -X lua_script:kestrum.lua -o kestrum.base_port:9000 -o kestrum.group_size:16 -r capture.pcap -V

local kestrum = Proto("kestrum", "Kestrum reliable multicast")

local HEADER_SIZE = 11
local TRAILER_SIZE = 24  -- counter (8) and tag (16)
local STATUS_SIZE = 12
local REQUEST_HEADER_SIZE = 12
local REQUEST_ENTRY_SIZE = 3
local MAX_REQUEST_ENTRIES = 476

local f = kestrum.fields
f.kind = ProtoField.string("kestrum.kind", "Kind")
f.stream_id = ProtoField.uint32("kestrum.stream_id", "Stream id", base.HEX)
f.sequence = ProtoField.uint16("kestrum.sequence", "Sequence number")
f.group_id = ProtoField.uint16("kestrum.group_id", "Group id")
f.sync_group_id = ProtoField.uint16("kestrum.sync_group_id", "Sync group id")
f.index = ProtoField.uint8("kestrum.index", "Index")
f.parity_number = ProtoField.uint8("kestrum.parity_number", "Parity number")
f.parity = ProtoField.bytes("kestrum.parity", "Parity symbols")
f.block_length = ProtoField.uint16("kestrum.block_length", "Block length")
f.flush = ProtoField.bool("kestrum.flush", "Flush block (nothing to deliver)")
f.fragment_count = ProtoField.uint16("kestrum.fragment_count", "Fragments")
f.fragment = ProtoField.none("kestrum.fragment", "Fragment")
f.fragment_header = ProtoField.uint16("kestrum.fragment.header", "Fragment header", base.HEX)
f.fragment_final = ProtoField.bool("kestrum.fragment.final", "Final (ends the block)", 16, nil, 0x8000)
f.fragment_first = ProtoField.bool("kestrum.fragment.first", "First (starts a frame)", 16, nil, 0x4000)
f.fragment_last = ProtoField.bool("kestrum.fragment.last", "Last (ends a frame)", 16, nil, 0x2000)
f.fragment_length = ProtoField.uint16("kestrum.fragment.length", "Length", base.DEC, nil, 0x1FFF)
f.fragment_data = ProtoField.bytes("kestrum.fragment.data", "Data")
f.send_time = ProtoField.uint32("kestrum.send_time", "Send time (sender's ms tick)")
f.round_id = ProtoField.uint16("kestrum.round_id", "Round id")
f.next_group_id = ProtoField.uint16("kestrum.next_group_id", "Next group id")
f.entry_count = ProtoField.uint16("kestrum.entry_count", "Entry count")
f.entry = ProtoField.none("kestrum.entry", "Entry")
f.entry_group_id = ProtoField.uint16("kestrum.entry.group_id", "Group id")
f.entry_needed = ProtoField.uint8("kestrum.entry.needed", "Packets needed")
f.trailer = ProtoField.none("kestrum.trailer", "Authentication trailer")
f.trailer_counter = ProtoField.uint64("kestrum.trailer.counter", "Counter")
f.trailer_tag = ProtoField.bytes("kestrum.trailer.tag", "Tag (HMAC-SHA-256, 128 bits)")

local malformed = ProtoExpert.new("kestrum.malformed", "Malformed Kestrum datagram",
                                  expert.group.MALFORMED, expert.severity.ERROR)
kestrum.experts = { malformed }

kestrum.prefs.base_port = Pref.uint("Base port P", 8000,
  "Data, parity and repair packets go to P, status packets to P + 1, requests to P + 2")
kestrum.prefs.group_size = Pref.uint("Group size k", 0,
  "Data packets per group (index below k: data, else parity); 0 guesses from the block")
kestrum.prefs.authenticated = Pref.bool("Authenticated stream", false,
  "The stream has a pre-shared key: every datagram ends in a counter and a tag")

-- Walks a block's fragment chain. Returns the fragments {offset, header, length} and whether
-- the chain ends, with the final bit, exactly at the end of the block.
local function walk_fragments(block)
  local fragments = {}
  local offset = 0
  local size = block:len()
  while offset + 2 <= size do
    local header = block(offset, 2):le_uint()
    local length = bit.band(header, 0x1FFF)
    if offset + 2 + length > size then return fragments, false end
    fragments[#fragments + 1] = { offset = offset, header = header, length = length }
    offset = offset + 2 + length
    if bit.band(header, 0x8000) ~= 0 then return fragments, offset == size end
  end
  return fragments, false
end

local function is_flush(block)
  return block:len() == 2 and block(0, 2):le_uint() == 0x8000
end

local function add_block(tree, block)
  local fragments, whole = walk_fragments(block)
  tree:add(f.block_length, block:len())
  if is_flush(block) then
    tree:add(f.flush, true)
    return "empty"
  end
  tree:add(f.fragment_count, #fragments)
  local flags = {}
  for _, fragment in ipairs(fragments) do
    local range = block(fragment.offset, 2 + fragment.length)
    local item = tree:add(f.fragment, range)
    item:add_le(f.fragment_header, range(0, 2))
    item:add_le(f.fragment_final, range(0, 2))
    item:add_le(f.fragment_first, range(0, 2))
    item:add_le(f.fragment_last, range(0, 2))
    item:add_le(f.fragment_length, range(0, 2))
    local mark = (bit.band(fragment.header, 0x4000) ~= 0 and "F" or "") ..
                 (bit.band(fragment.header, 0x2000) ~= 0 and "L" or "")
    if fragment.length > 0 then item:add(f.fragment_data, range(2, fragment.length)) end
    item:set_text(string.format("Fragment: %d bytes%s", fragment.length,
                                mark ~= "" and (" [" .. mark .. "]") or ""))
    flags[#flags + 1] = tostring(fragment.length) .. mark
  end
  if not whole then
    tree:add_proto_expert_info(malformed, "The fragment chain does not end with a final fragment at the end of the block")
  end
  return table.concat(flags, " ")
end

local function dissect_packet(buffer, pinfo, tree)
  if buffer:len() < HEADER_SIZE + 2 then
    tree:add(f.kind, "data")
    tree:add_proto_expert_info(malformed, "Shorter than the 11-byte packet header and a 2-byte block")
    return "Data    (short)"
  end
  local group = buffer(6, 2):le_uint()
  local index = buffer(10, 1):uint()
  local sequence = buffer(4, 2):le_uint()
  local block = buffer(HEADER_SIZE):tvb()
  local k = kestrum.prefs.group_size
  local parity
  if k > 0 then
    parity = index >= k
  else
    local _, whole = walk_fragments(block)
    parity = not whole
  end
  local kind = parity and "parity" or (is_flush(block) and "flush" or "data")
  tree:add(f.kind, kind)
  tree:add_le(f.stream_id, buffer(0, 4))
  tree:add_le(f.sequence, buffer(4, 2))
  tree:add_le(f.group_id, buffer(6, 2))
  tree:add_le(f.sync_group_id, buffer(8, 2))
  tree:add(f.index, buffer(10, 1))
  local head = string.format("%-7s group %u index %u seq %u", kind:gsub("^%l", string.upper),
                             group, index, sequence)
  if parity then
    if k > 0 then tree:add(f.parity_number, index - k) end
    tree:add(f.parity, buffer(HEADER_SIZE))
    return string.format("%s, %u bytes", head, buffer:len() - HEADER_SIZE)
  end
  return head .. ": " .. add_block(tree, block)
end

local function dissect_status(buffer, pinfo, tree)
  tree:add(f.kind, "status")
  if buffer:len() < STATUS_SIZE then
    tree:add_proto_expert_info(malformed, "A status packet has 12 bytes")
    return "short status"
  end
  tree:add_le(f.stream_id, buffer(0, 4))
  tree:add_le(f.send_time, buffer(4, 4))
  tree:add_le(f.round_id, buffer(8, 2))
  tree:add_le(f.next_group_id, buffer(10, 2))
  return string.format("Status  round %u, next group %u", buffer(8, 2):le_uint(),
                       buffer(10, 2):le_uint())
end

local function dissect_request(buffer, pinfo, tree)
  tree:add(f.kind, "request")
  if buffer:len() < REQUEST_HEADER_SIZE then
    tree:add_proto_expert_info(malformed, "Shorter than the 12-byte request header")
    return "short request"
  end
  tree:add_le(f.stream_id, buffer(0, 4))
  tree:add_le(f.send_time, buffer(4, 4))
  tree:add_le(f.round_id, buffer(8, 2))
  tree:add_le(f.entry_count, buffer(10, 2))
  local count = buffer(10, 2):le_uint()
  if count == 0 or count > MAX_REQUEST_ENTRIES or
     buffer:len() ~= REQUEST_HEADER_SIZE + REQUEST_ENTRY_SIZE * count then
    tree:add_proto_expert_info(malformed, string.format(
      "A request of %u entries has %u bytes, not %u (the sender ignores it)", count, buffer:len(),
      REQUEST_HEADER_SIZE + REQUEST_ENTRY_SIZE * count))
  end
  local groups = {}
  local offset = REQUEST_HEADER_SIZE
  while offset + REQUEST_ENTRY_SIZE <= buffer:len() do
    local range = buffer(offset, REQUEST_ENTRY_SIZE)
    local item = tree:add(f.entry, range)
    item:add_le(f.entry_group_id, range(0, 2))
    item:add(f.entry_needed, range(2, 1))
    item:set_text(string.format("Entry: group %u needs %u", range(0, 2):le_uint(), range(2, 1):uint()))
    groups[#groups + 1] = string.format("%u:%u", range(0, 2):le_uint(), range(2, 1):uint())
    offset = offset + REQUEST_ENTRY_SIZE
  end
  return string.format("Request round %u, %u groups: %s", buffer(8, 2):le_uint(), count,
                       table.concat(groups, " "))
end

function kestrum.dissector(buffer, pinfo, tree)
  local base = kestrum.prefs.base_port
  local port = pinfo.dst_port
  local handler
  if port == base then
    handler = dissect_packet
  elseif port == (base + 1) % 65536 then
    handler = dissect_status
  elseif port == (base + 2) % 65536 then
    handler = dissect_request
  else
    return 0
  end
  pinfo.cols.protocol = "Kestrum"
  local subtree = tree:add(kestrum, buffer(), "Kestrum reliable multicast")
  local body = buffer
  if kestrum.prefs.authenticated then
    if buffer:len() < TRAILER_SIZE then
      subtree:add_proto_expert_info(malformed, "Shorter than the 24-byte authentication trailer")
      pinfo.cols.info = "no trailer"
      return buffer:len()
    end
    local length = buffer:len() - TRAILER_SIZE
    local trailer = buffer(length, TRAILER_SIZE)
    local item = subtree:add(f.trailer, trailer)
    item:add_le(f.trailer_counter, trailer(0, 8))
    item:add(f.trailer_tag, trailer(8, 16))
    body = buffer(0, length):tvb()
  end
  local info = handler(body, pinfo, subtree)
  pinfo.cols.info = info
  subtree:append_text(", " .. info)
  return buffer:len()
end

-- The three ports follow the preference.
local udp_port = DissectorTable.get("udp.port")
local registered_base

local function register_ports()
  if registered_base ~= nil then
    for i = 0, 2 do udp_port:remove((registered_base + i) % 65536, kestrum) end
  end
  registered_base = kestrum.prefs.base_port
  for i = 0, 2 do udp_port:add((registered_base + i) % 65536, kestrum) end
end

function kestrum.prefs_changed()
  if registered_base ~= kestrum.prefs.base_port then register_ports() end
end

register_ports()
