// OPC UA server for the client tests: binds 127.0.0.1 only, keeps its PKI in
// the folder given, and prints "READY <port>" once it listens.
//
//   node --security-revert=CVE-2023-46809 server.js --port 4840 --pki /tmp/x [--reject-unknown]
//        [--cert server.pem --key server.key] [--fast N]
//
// --fast N adds N variables "s=Fast.<i>" that change every 10 ms (for benchmarks).
// --reject-unknown makes it refuse client certificates it has not seen
// before (the default accepts them, so tests need no trust setup).
"use strict";
const path = require("path");
const {
  OPCUAServer, OPCUACertificateManager, Variant, DataType, StatusCodes,
  SecurityPolicy, MessageSecurityMode,
} = require("node-opcua");

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : fallback;
}
const port = parseInt(arg("--port", "4840"), 10);
const pki = arg("--pki", path.join(__dirname, "pki"));
const acceptUnknown = !process.argv.includes("--reject-unknown");
const certificateFile = arg("--cert", undefined);
const privateKeyFile = arg("--key", undefined);
const fastCount = parseInt(arg("--fast", "0"), 10);

async function main() {
  const serverCertificateManager = new OPCUACertificateManager({
    rootFolder: path.join(pki, "server"),
    automaticallyAcceptUnknownCertificate: acceptUnknown,
  });
  const userCertificateManager = new OPCUACertificateManager({
    rootFolder: path.join(pki, "user"),
    automaticallyAcceptUnknownCertificate: acceptUnknown,
  });
  const server = new OPCUAServer({
    port,
    host: "127.0.0.1",
    hostname: "127.0.0.1",
    serverCertificateManager,
    userCertificateManager,
    ...(certificateFile ? { certificateFile, privateKeyFile } : {}),
    securityPolicies: [
      SecurityPolicy.None, SecurityPolicy.Basic128Rsa15, SecurityPolicy.Basic256, SecurityPolicy.Basic256Sha256,
    ],
    securityModes: [MessageSecurityMode.None, MessageSecurityMode.Sign, MessageSecurityMode.SignAndEncrypt],
    allowAnonymous: true,
    userManager: { isValidUser: (user, password) => user === "operator" && password === "secret-pass" },
    buildInfo: { productName: "controller-test-server" },
  });
  await server.initialize();

  const addressSpace = server.engine.addressSpace;
  const ns = addressSpace.getOwnNamespace();
  const objects = addressSpace.rootFolder.objects;
  const folder = ns.addObject({ organizedBy: objects, browseName: "Test", nodeId: "s=Test" });

  const variables = [
    ["Bool", DataType.Boolean, true],
    ["SByte", DataType.SByte, -8],
    ["Byte", DataType.Byte, 200],
    ["Int16", DataType.Int16, -1600],
    ["UInt16", DataType.UInt16, 1600],
    ["Int32", DataType.Int32, -123456],
    ["UInt32", DataType.UInt32, 123456],
    ["Int64", DataType.Int64, [0x7fffffff, 0xffffffff]],
    ["UInt64", DataType.UInt64, [0, 42]],
    ["Float", DataType.Float, 1.5],
    ["Double", DataType.Double, 3.25],
    ["String", DataType.String, "hello"],
    ["DateTime", DataType.DateTime, new Date(Date.UTC(2024, 0, 2, 3, 4, 5))],
    ["ByteString", DataType.ByteString, Buffer.from([1, 2, 3])],
    ["LocalizedText", DataType.LocalizedText, { locale: "en", text: "text" }],
  ];
  for (const [name, dataType, value] of variables) {
    ns.addVariable({
      componentOf: folder, browseName: name, nodeId: "s=" + name, dataType,
      minimumSamplingInterval: 50,
      value: new Variant({ dataType, arrayType: 0, value }),
    });
  }
  ns.addVariable({
    componentOf: folder, browseName: "Int32Array", nodeId: "s=Int32Array", dataType: DataType.Int32,
    valueRank: 1, arrayDimensions: [3],
    value: new Variant({ dataType: DataType.Int32, arrayType: 1, value: new Int32Array([1, 2, 3]) }),
  });
  ns.addVariable({
    componentOf: folder, browseName: "ReadOnly", nodeId: "s=ReadOnly", dataType: DataType.Int32,
    accessLevel: "CurrentRead", userAccessLevel: "CurrentRead",
    value: new Variant({ dataType: DataType.Int32, value: 1 }),
  });

  let counter = 0;
  const counterVar = ns.addVariable({
    componentOf: folder, browseName: "Counter", nodeId: "s=Counter", dataType: DataType.UInt32,
    minimumSamplingInterval: 50,
    value: new Variant({ dataType: DataType.UInt32, value: 0 }),
  });
  setInterval(() => {
    counter += 1;
    counterVar.setValueFromSource(new Variant({ dataType: DataType.UInt32, value: counter }));
  }, 100);

  const fast = [];
  for (let i = 0; i < fastCount; i++) {
    fast.push(ns.addVariable({
      componentOf: folder, browseName: "Fast." + i, nodeId: "s=Fast." + i, dataType: DataType.Double,
      minimumSamplingInterval: 0,
      value: new Variant({ dataType: DataType.Double, value: 0 }),
    }));
  }
  if (fast.length > 0) {
    let tick = 0;
    setInterval(() => {
      tick += 1;
      for (const v of fast) v.setValueFromSource(new Variant({ dataType: DataType.Double, value: tick }));
    }, 10);
  }

  const add = ns.addMethod(folder, {
    browseName: "Add", nodeId: "s=Add",
    inputArguments: [
      { name: "a", dataType: DataType.Double },
      { name: "b", dataType: DataType.Double },
    ],
    outputArguments: [
      { name: "sum", dataType: DataType.Double },
      { name: "text", dataType: DataType.String },
    ],
  });
  add.bindMethod((inputs, context, callback) => {
    const sum = inputs[0].value + inputs[1].value;
    callback(null, {
      statusCode: StatusCodes.Good,
      outputArguments: [
        { dataType: DataType.Double, value: sum },
        { dataType: DataType.String, value: "sum=" + sum },
      ],
    });
  });

  await server.start();
  process.stdout.write("READY " + port + "\n");
  const stop = async () => {
    await server.shutdown(0);
    process.exit(0);
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}

main().catch((err) => {
  process.stderr.write("server failed: " + (err && err.stack ? err.stack : err) + "\n");
  process.exit(1);
});
