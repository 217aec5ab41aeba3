// Runs one scenario of the providers' official client SDKs against the daemon, as a user's
// program would, and prints what the program saw as one JSON object on stdout.
//
//   node drive.mjs SCENARIO OPTIONS_JSON
//
// OPTIONS_JSON: {"base_url": ..., "socket": PATH (optional: the daemon's UNIX socket), "key":
// the API key the program gives its SDK, "model": ..., "stream": bool, ...}. An error answer
// of the daemon or the provider prints {"error": {"status", "body"}}; anything else that goes
// wrong is a stack trace on stderr and exit status 1.
import Anthropic from "@anthropic-ai/sdk";
import OpenAI from "openai";
import { Agent, fetch as undiciFetch } from "undici";

const [scenario, optionsText] = process.argv.slice(2);
const options = JSON.parse(optionsText ?? "{}");

// The SDK client: over TCP with Node's own fetch, or over the UNIX socket with undici's fetch
// and an agent that connects there (the host in the base URL is then only the Host header).
function client(Sdk) {
  const settings = {
    baseURL: options.base_url,
    apiKey: options.key,
    maxRetries: 0,
    timeout: 30000,
  };
  if (options.socket) {
    settings.fetch = undiciFetch;
    settings.fetchOptions = { dispatcher: new Agent({ connect: { socketPath: options.socket } }) };
  }
  return new Sdk(settings);
}

const WEATHER_SCHEMA = {
  type: "object",
  properties: { city: { type: "string" } },
  required: ["city"],
};
const QUESTION = "Weather in Paris and Oslo?";

// -- OpenAI ----------------------------------------------------------------------------------

// One chat completion; streamed, the content deltas as they came.
async function openaiChat() {
  const openai = client(OpenAI);
  const request = { model: options.model, messages: [{ role: "user", content: "Say hi." }] };
  if (!options.stream) {
    const answer = await openai.chat.completions.create(request);
    const choice = answer.choices[0];
    const { content } = choice.message;
    return { content, finish_reason: choice.finish_reason, usage: answer.usage };
  }
  const stream = await openai.chat.completions.create({
    ...request,
    stream: true,
    stream_options: { include_usage: true },
  });
  const deltas = [];
  let finish = null;
  let usage = null;
  for await (const chunk of stream) {
    for (const choice of chunk.choices) {
      if (choice.delta.content) deltas.push(choice.delta.content);
      finish = choice.finish_reason ?? finish;
    }
    usage = chunk.usage ?? usage;
  }
  return { deltas, finish_reason: finish, usage };
}

// One turn of a tool conversation: the assistant message the SDK assembled (streamed: with
// the SDK's own stream helper, which checks the chunks' tool-call indexes).
async function openaiTurn(openai, messages, tools) {
  const request = { model: options.model, messages, tools, tool_choice: "auto" };
  const answer = options.stream
    ? await openai.chat.completions.stream(request).finalChatCompletion()
    : await openai.chat.completions.create(request);
  const { message, finish_reason } = answer.choices[0];
  const kept = { role: message.role, content: message.content };
  if (message.tool_calls?.length) {
    kept.tool_calls = message.tool_calls.map(({ id, type, function: f }) => ({
      id,
      type,
      function: { name: f.name, arguments: f.arguments },
    }));
  }
  return { message: kept, finish_reason };
}

// The model asks for tools, the program answers each call, the model answers with text.
async function openaiTools() {
  const openai = client(OpenAI);
  const tools = [
    {
      type: "function",
      function: {
        name: "get_weather",
        description: "The weather in a city.",
        parameters: WEATHER_SCHEMA,
      },
    },
  ];
  const messages = [{ role: "user", content: QUESTION }];
  const first = await openaiTurn(openai, messages, tools);
  messages.push(first.message);
  for (const call of first.message.tool_calls ?? []) {
    const { city } = JSON.parse(call.function.arguments);
    messages.push({ role: "tool", tool_call_id: call.id, content: `Weather in ${city}: fine` });
  }
  const second = await openaiTurn(openai, messages, tools);
  return { first, second };
}

// A streamed Responses call: the text deltas and the response the SDK assembled.
async function openaiResponses() {
  const stream = client(OpenAI).responses.stream({ model: options.model, input: "Say hi." });
  const deltas = [];
  stream.on("response.output_text.delta", (event) => deltas.push(event.delta));
  const response = await stream.finalResponse();
  const { id, status, output_text: text, usage } = response;
  return { deltas, id, status, text, usage };
}

async function openaiEmbeddings() {
  const request = { model: options.model, input: options.input };
  const answer = await client(OpenAI).embeddings.create(request);
  return { vectors: answer.data.map((d) => Array.from(d.embedding)), usage: answer.usage };
}

// -- Anthropic -------------------------------------------------------------------------------

const ANTHROPIC_TOOLS = [
  { name: "get_weather", description: "The weather in a city.", input_schema: WEATHER_SCHEMA },
];

// One Messages call; streamed, through the SDK's stream helper, with the text deltas.
async function anthropicTurn(anthropic, messages, tools) {
  const request = { model: options.model, max_tokens: 512, system: "Be brief.", messages };
  if (tools) request.tools = tools;
  if (!options.stream) return { message: await anthropic.messages.create(request) };
  const stream = anthropic.messages.stream(request);
  const deltas = [];
  stream.on("text", (text) => deltas.push(text));
  const events = [];
  stream.on("streamEvent", (event) => events.push(event.type));
  return { message: await stream.finalMessage(), deltas, events };
}

function kept(turn) {
  const { id, type, role, model, content, stop_reason, usage } = turn.message;
  const out = { message: { id, type, role, model, content, stop_reason, usage } };
  if (turn.deltas) Object.assign(out, { deltas: turn.deltas, events: turn.events });
  return out;
}

async function anthropicMessage() {
  const anthropic = client(Anthropic);
  return kept(await anthropicTurn(anthropic, [{ role: "user", content: "Say hi." }]));
}

// The tool round trip in the Messages API: tool_use blocks, then tool_result blocks.
async function anthropicTools() {
  const anthropic = client(Anthropic);
  const messages = [{ role: "user", content: QUESTION }];
  const first = await anthropicTurn(anthropic, messages, ANTHROPIC_TOOLS);
  messages.push({ role: "assistant", content: first.message.content });
  const results = first.message.content
    .filter((block) => block.type === "tool_use")
    .map((block) => ({
      type: "tool_result",
      tool_use_id: block.id,
      content: `Weather in ${block.input.city}: fine`,
    }));
  messages.push({ role: "user", content: results });
  const second = await anthropicTurn(anthropic, messages, ANTHROPIC_TOOLS);
  return { first: kept(first), second: kept(second) };
}

const scenarios = {
  "openai-chat": openaiChat,
  "openai-tools": openaiTools,
  "openai-responses": openaiResponses,
  "openai-embeddings": openaiEmbeddings,
  "anthropic-message": anthropicMessage,
  "anthropic-tools": anthropicTools,
};

if (!(scenario in scenarios)) {
  const known = Object.keys(scenarios).join(", ");
  console.error(`drive.mjs: unknown scenario ${scenario}; known: ${known}`);
  process.exit(2);
}
try {
  console.log(JSON.stringify(await scenarios[scenario]()));
} catch (e) {
  if (typeof e?.status !== "number") throw e;
  console.log(JSON.stringify({ error: { status: e.status, body: e.error ?? null } }));
}
