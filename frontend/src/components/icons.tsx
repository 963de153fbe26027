// Our own simple marks for the provider list.

export function OpenAIIcon() {
  return (
    <svg
      xmlns="http://www.w3.org/2000/svg"
      viewBox="0 0 1024 1024"
      width={18}
      height={18}
      fill="currentColor"
      aria-hidden="true"
    >
      <path
        fillRule="evenodd"
        d="M512 80 884 296v432L512 944 140 728V296Zm0 176L296 380v264l216 124 216-124V380Zm0 112 92 54v106l-92 54-92-54V422Z"
      />
    </svg>
  );
}

export function DeepSeekIcon() {
  return (
    <svg
      xmlns="http://www.w3.org/2000/svg"
      viewBox="0 0 1391 1024"
      width={20}
      height={15}
      fill="#4D6BFE"
      aria-hidden="true"
    >
      <path
        fillRule="evenodd"
        d="M120 560C120 330 390 180 690 180c300 0 500 170 520 330l150-170-40 220 40 230-150-160c-20 170-220 330-520 330C390 960 120 800 120 560Zm330-90a56 56 0 1 0 112 0 56 56 0 1 0-112 0Z"
      />
    </svg>
  );
}

export function GearIcon() {
  return (
    <svg
      xmlns="http://www.w3.org/2000/svg"
      viewBox="0 0 24 24"
      width={16}
      height={16}
      fill="none"
      stroke="currentColor"
      strokeWidth={2}
      strokeLinecap="round"
      aria-hidden="true"
    >
      <circle cx="12" cy="12" r="3" />
      <circle cx="12" cy="12" r="7" />
      <path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9 7 7M17 17l2.1 2.1M4.9 19.1 7 17M17 7l2.1-2.1" />
    </svg>
  );
}
