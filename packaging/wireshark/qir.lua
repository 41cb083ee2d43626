-- Wireshark dissector for the frames of the qir smart-card reader (USB HID,
-- vendor 0x1212, product 0x1212) in its 64-byte interrupt reports:
--   [0] start 0x02, [1] more-segments flag (non-zero: more follow),
--   [2] payload length n (0..59), [3..3+n) payload, [3+n] XOR of the payload,
--   [4+n] end 0x03, then zero fill.
-- Segments are joined into messages. A request message starts with two
-- command bytes (the library's function that sends it is named), an answer
-- with two status bytes (00 00 success; anything else the reader refused).
--
-- It is chosen by the reader's ids when the capture has the descriptor
-- exchange; otherwise with Decode As, by bus and device address:
--   tshark -d usb.device==0x00010005,qir ...   (bus 1, device 5)
-- Installed with the qir tools into Wireshark's global Lua plugin folder.

local qir = Proto("qir", "qir reader frames")

local f = {
    start = ProtoField.uint8("qir.start", "Start byte", base.HEX),
    more = ProtoField.uint8("qir.more", "More segments", base.HEX),
    length = ProtoField.uint8("qir.length", "Payload length", base.DEC),
    payload = ProtoField.bytes("qir.payload", "Payload"),
    check = ProtoField.uint8("qir.check", "XOR check", base.HEX),
    check_ok = ProtoField.bool("qir.check.ok", "XOR check valid"),
    stop = ProtoField.uint8("qir.end", "End byte", base.HEX),
    direction = ProtoField.string("qir.direction", "Direction"),
    message = ProtoField.bytes("qir.message", "Message"),
    message_length = ProtoField.uint16("qir.message.length", "Message length", base.DEC),
    segments = ProtoField.uint16("qir.segments", "Segments", base.DEC),
    command = ProtoField.string("qir.command", "Command"),
    request_bytes = ProtoField.bytes("qir.request", "Command bytes"),
    parameters = ProtoField.bytes("qir.parameters", "Parameters"),
    status = ProtoField.uint16("qir.status", "Status", base.HEX),
    status_text = ProtoField.string("qir.status.text", "Status text"),
    data = ProtoField.bytes("qir.data", "Data"),
}
qir.fields = f

local e = {
    bad_check = ProtoExpert.new("qir.check.bad", "XOR check byte wrong: the frame is dropped",
                                expert.group.CHECKSUM, expert.severity.ERROR),
    bad_length = ProtoExpert.new("qir.length.bad", "Payload length above 59: the frame is dropped",
                                 expert.group.MALFORMED, expert.severity.ERROR),
    bad_start = ProtoExpert.new("qir.start.bad", "Start byte not 0x02: not a frame of the reader",
                                expert.group.MALFORMED, expert.severity.ERROR),
    bad_end = ProtoExpert.new("qir.end.bad", "End byte not 0x03 (the library does not check it)",
                              expert.group.PROTOCOL, expert.severity.NOTE),
    refused = ProtoExpert.new("qir.status.refused", "The reader refused the command",
                              expert.group.RESPONSE_CODE, expert.severity.WARN),
}
qir.experts = { e.bad_check, e.bad_length, e.bad_start, e.bad_end, e.refused }

local usb_direction = Field.new("usb.endpoint_address.direction")
local usb_urb_type = Field.new("usb.urb_type")
local usb_bus = Field.new("usb.bus_id")
local usb_device = Field.new("usb.device_address")

-- The library's functions by their command bytes; a function of one entry
-- decides between the functions that share two bytes.
local function trailer_block(b)
    if b < 128 then return b % 4 == 3 end
    return b % 16 == 15
end
local commands = {
    [0x3001] = "kq_baud",
    [0x3111] = "kq_getver (also kq_init, kq_exit)",
    [0x3112] = "kq_reset",
    [0x3113] = "kq_beep",
    [0x3114] = "kq_led",
    [0x3115] = function(m)
        if m:len() == 4 and m:get_index(3) == 1 then
            if m:get_index(2) == 1 then return "kq_autofind" end
            if m:get_index(2) == 2 then return "kq_unautofind" end
        end
        return "kq_screen"
    end,
    [0x3116] = "kq_beep_err",
    [0x3120] = "kq_MagneticStripe_set",
    [0x3222] = "kq_ic_poweron",
    [0x3223] = "kq_ic_poweroff",
    [0x3224] = "kq_rf_active",
    [0x3225] = "kq_rf_halt",
    [0x3226] = "kq_apdu",
    [0x3231] = "kq_ic_type",
    [0x3234] = "kq_ic_authentication_pass",
    [0x3235] = "kq_ic_read",
    [0x3236] = "kq_ic_write",
    [0x3241] = "kq_m1_active",
    [0x3242] = "kq_m1_authentication_pass",
    [0x3243] = "kq_m1_read",
    [0x3244] = function(m)
        if m:len() >= 3 and trailer_block(m:get_index(2)) then return "kq_m1_changeb3" end
        return "kq_m1_write"
    end,
    [0x3245] = "kq_m1_readval",
    [0x3246] = "kq_m1_writeval",
    [0x3247] = "kq_m1_increment",
    [0x3248] = "kq_m1_decrement",
    [0x324A] = "kq_m1_type",
    [0x34B0] = "kq_id_card",
}

local function command_name(m)
    if m:len() < 2 then return "(no command bytes)" end
    local c = commands[m:get_index(0) * 256 + m:get_index(1)]
    if type(c) == "function" then return c(m) end
    return c or "unknown command"
end

-- Per device and direction: the segments collected so far. Per frame (by
-- its number, so a second pass shows what the first found): the message it
-- completed and how many segments made it.
local collecting = {}
local completed = {}

function qir.init()
    collecting = {}
    completed = {}
end

local function hex_of(bytes)
    local t = {}
    for i = 0, bytes:len() - 1 do t[#t + 1] = string.format("%02X", bytes:get_index(i)) end
    return table.concat(t, " ")
end

local function add_message(tree, pinfo, message, segments, is_request)
    local tvb = message:tvb("qir message")
    local mt = tree:add(qir, tvb(), "qir " .. (is_request and "request" or "answer") ..
                        string.format(" message, %d bytes in %d segment%s", message:len(), segments,
                                      segments == 1 and "" or "s"))
    mt:add(f.message, tvb())
    mt:add(f.message_length, message:len())
    mt:add(f.segments, segments)
    if is_request then
        local name = command_name(message)
        mt:add(f.command, name)
        if message:len() >= 2 then mt:add(f.request_bytes, tvb(0, 2)) end
        if message:len() > 2 then mt:add(f.parameters, tvb(2)) end
        pinfo.cols.info:set(string.format("Request %s: %s", name, hex_of(message)))
    elseif message:len() >= 2 then
        local status = message:get_index(0) * 256 + message:get_index(1)
        local text = status == 0 and "success" or "refused by the reader (result 100)"
        mt:add(f.status, tvb(0, 2))
        local st = mt:add(f.status_text, text)
        if status ~= 0 then st:add_proto_expert_info(e.refused) end
        if message:len() > 2 then mt:add(f.data, tvb(2)) end
        pinfo.cols.info:set(string.format("Answer %02X %02X %s, %d data bytes", message:get_index(0),
                                          message:get_index(1), text, message:len() - 2))
    else
        pinfo.cols.info:set("Answer of " .. message:len() .. " bytes, without status")
    end
end

function qir.dissector(tvb, pinfo, tree)
    if tvb:len() < 5 then return 0 end
    pinfo.cols.protocol:set("QIR")
    local dir = usb_direction()
    local is_request = not (dir and dir.value == 1)
    local bus, device = usb_bus(), usb_device()
    local key = string.format("%s.%s.%s", bus and bus.value or "?", device and device.value or "?",
                              is_request and "out" or "in")

    local t = tree:add(qir, tvb(), "qir frame")
    t:add(f.direction, is_request and "request" or "answer")
    local start = tvb(0, 1):uint()
    local st = t:add(f.start, tvb(0, 1))
    local more = tvb(1, 1):uint()
    t:add(f.more, tvb(1, 1)):append_text(more ~= 0 and " (more segments follow)" or " (last segment)")
    local n = tvb(2, 1):uint()
    local lt = t:add(f.length, tvb(2, 1))
    if start ~= 0x02 then
        st:add_proto_expert_info(e.bad_start)
        pinfo.cols.info:set("Not a frame of the reader")
        return tvb:len()
    end
    if n > 59 or 4 + n >= tvb:len() then
        lt:add_proto_expert_info(e.bad_length)
        pinfo.cols.info:set("Frame with a bad payload length")
        return tvb:len()
    end
    local payload = n > 0 and tvb(3, n):bytes() or ByteArray.new()
    if n > 0 then t:add(f.payload, tvb(3, n)) end
    local x = 0
    for i = 0, n - 1 do x = bit32.bxor(x, payload:get_index(i)) end
    local check = tvb(3 + n, 1):uint()
    local ct = t:add(f.check, tvb(3 + n, 1))
    local valid = check == x
    local cv = t:add(f.check_ok, valid)
    cv:set_generated()
    if valid then
        ct:append_text(" [valid]")
    else
        ct:append_text(string.format(" [wrong, XOR of the payload is 0x%02X]", x))
        ct:add_proto_expert_info(e.bad_check)
    end
    local et = t:add(f.stop, tvb(4 + n, 1))
    if tvb(4 + n, 1):uint() ~= 0x03 then et:add_proto_expert_info(e.bad_end) end

    -- A frame the library drops neither adds nor completes anything; a last
    -- frame without payload is dropped too. A request frame counts when it
    -- was submitted (a submission error never reached the reader), an
    -- answer frame when it completed.
    local urb = usb_urb_type()
    local urb_type = urb and urb.value
    if type(urb_type) == "number" then urb_type = string.char(urb_type) end
    local delivered = urb_type == nil or urb_type == (is_request and "S" or "C")
    local taken = valid and delivered and (more ~= 0 or n > 0)
    if not pinfo.visited and taken then
        local c = collecting[key] or { bytes = ByteArray.new(), segments = 0 }
        c.bytes:append(payload)
        c.segments = c.segments + 1
        if more ~= 0 then
            collecting[key] = c
        else
            collecting[key] = nil
            completed[pinfo.number] = { bytes = c.bytes, segments = c.segments }
        end
    end
    local done = completed[pinfo.number]
    if done then
        add_message(tree, pinfo, done.bytes, done.segments, is_request)
    elseif not delivered then
        pinfo.cols.info:set("Frame not delivered (URB " .. tostring(urb_type) .. ")")
    elseif not valid then
        pinfo.cols.info:set("Frame with a wrong XOR check")
    elseif more ~= 0 then
        pinfo.cols.info:set(string.format("%s segment of %d bytes, more follow",
                                          is_request and "Request" or "Answer", n))
    else
        pinfo.cols.info:set("Last frame without payload (dropped)")
    end
    return tvb:len()
end

DissectorTable.get("usb.product"):add(0x12121212, qir)
DissectorTable.get("usb.device"):add_for_decode_as(qir)
