#!/usr/bin/python3
"""A Modbus server for the tests, on 127.0.0.1 or a serial line.

usage: modbus_server.py tcp PORT | rtuovertcp PORT | serial DEVICE [PARITY]

Unit 1 holds: holding 0-1 = 0x4148 0x0000 (12.5 as float32), holding 2 =
0xFFFF, holding 3-9 = 3..9; input 0-1 = 0x0000 0x0064 (100 as uint32);
coils 0-7 = 1 0 1 1 0 0 0 1; discrete 0 = 1. Each table has 100 entries:
an address past them is answered with exception 2. Prints "ready" once it
serves.
"""
import asyncio
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncSerialServer, StartAsyncTcpServer
from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer

# The server logs every exception answer; the tests read only "ready".
logging.disable(logging.CRITICAL)


def context():
    hr = [0x4148, 0x0000, 0xFFFF] + list(range(3, 10)) + [0] * 90
    ir = [0x0000, 0x0064] + [0] * 98
    co = [1, 0, 1, 1, 0, 0, 0, 1] + [0] * 92
    di = [1] + [0] * 99
    slave = ModbusSlaveContext(
        hr=ModbusSequentialDataBlock(0, hr),
        ir=ModbusSequentialDataBlock(0, ir),
        co=ModbusSequentialDataBlock(0, co),
        di=ModbusSequentialDataBlock(0, di),
        zero_mode=True,
    )
    return ModbusServerContext(slaves={1: slave}, single=False)


async def main():
    mode, where = sys.argv[1], sys.argv[2]
    if mode == "serial":
        parity = sys.argv[3] if len(sys.argv) > 3 else "N"
        server = await StartAsyncSerialServer(context=context(), framer=ModbusRtuFramer, port=where,
                                              baudrate=19200, parity=parity, stopbits=1 if parity != "N" else 2,
                                              bytesize=8, defer_start=True)
        await server.start()
        print("ready", flush=True)
        await asyncio.Event().wait()
        return
    framer = ModbusSocketFramer if mode == "tcp" else ModbusRtuFramer
    server = await StartAsyncTcpServer(context=context(), address=("127.0.0.1", int(where)), framer=framer,
                                       defer_start=True, allow_reuse_address=True)
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    print("ready", flush=True)
    await task


asyncio.run(main())
