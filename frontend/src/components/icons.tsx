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
